; libcheck: calls every routine of the examples' library once or more and prints each result
; as "name value", so that a test can compare the transcript and the files it leaves.
; Its command line (selector 1) names the file it writes and reads back.

start:  ldc     name
        ldc     1
        call    sp_cmdline
        stl     0               ; W@0: the file name's length
        ldl     0
        ldc     r_cmdline
        call    report
        ldc     SPM_OUTPUT + 256 * SPT_BINARY
        ldl     0
        ldc     name
        call    sp_open
        stl     1               ; W@1: the stream
        ldl     1
        ldc     r_open
        call    report
        ldc     lines_end - lines
        ldc     lines
        ldl     1
        call    sp_write
        ldc     r_write
        call    report
        ldc     1200            ; a block over several requests: the code itself
        ldc     start
        ldl     1
        call    sp_write
        ldc     r_write
        call    report
        ldl     1
        call    sp_tell
        ldc     r_tell
        call    report
        ldl     1
        call    sp_close
        ldc     r_close
        call    report
        ldc     SPM_INPUT + 256 * SPT_BINARY
        ldl     0
        ldc     name
        call    sp_open
        stl     1
        ldc     100
        ldc     buffer
        ldl     1
        call    sp_gets
        stl     2
        ldl     2
        ldc     r_gets
        call    report
        ldl     2
        ldc     buffer
        ldc     1
        call    sp_puts
        ldc     SPO_START
        ldc     2
        ldl     1
        call    sp_seek         ; offset 2 from the start
        ldc     r_seek
        call    report
        ldc     3
        ldc     buffer
        ldl     1
        call    sp_read
        stl     2
        ldl     2
        ldc     r_read
        call    report
        ldl     2
        ldc     buffer
        ldc     1
        call    sp_puts
        ldl     1
        call    sp_eof
        ldc     r_eof
        call    report
        ldc     SPO_END
        ldc     0
        ldl     1
        call    sp_seek
        ldl     1
        call    sp_eof
        ldc     r_eof
        call    report
        ldl     1
        call    sp_close
        ldc     SPM_INPUT + 256 * SPT_BINARY
        ldc     nosuch_end - nosuch
        ldc     nosuch
        call    sp_open
        ldc     r_open
        call    report
        ldc     buffer
        ldc     var_end - var
        ldc     var
        call    sp_getenv
        stl     2
        ldl     2
        ldc     r_getenv
        call    report
        ldl     2
        ldc     buffer
        ldc     1
        call    sp_puts
        ldc     buffer
        ldc     unset_end - unset
        ldc     unset
        call    sp_getenv
        ldc     r_getenv
        call    report
        ldc     command_end - command
        ldc     command
        call    sp_system
        ldc     31
        gt                      ; a started program's status is 32 or more
        ldc     r_system
        call    report
        call    sp_time
        stl     2
        ldc     r_time
        call    report
        ldl     2
        ldc     r_time
        call    report
        call    sp_getkey
        ldc     r_getkey
        call    report
        call    sp_getkey
        ldc     r_getkey
        call    report
        call    sp_pollkey
        ldc     r_pollkey
        call    report
        ldc     77
        call    sp_exit

; report: A = the name's record (a length byte, then the name), B = the value: prints
; "name value" and a new line.
report: ldl     2
        stl     3
        ldl     1
        lb
        ldl     1
        adc     1
        call    put_str
        ldc     1
        ldc     space_char
        call    put_str
        ldl     3
        call    put_dec
        call    put_nl
        ret

lines:  .ascii  "alpha\r\nbeta\r\n"
lines_end:
nosuch: .ascii  "no/such/file"
nosuch_end:
var:    .ascii  "veldasm_e2e"
var_end:
unset:  .ascii  "VELDASM_E2E_UNSET"
unset_end:
command: .ascii "true"
command_end:
r_cmdline: .byte 7, "cmdline"
r_open:    .byte 4, "open"
r_write:   .byte 5, "write"
r_tell:    .byte 4, "tell"
r_close:   .byte 5, "close"
r_gets:    .byte 4, "gets"
r_seek:    .byte 4, "seek"
r_read:    .byte 4, "read"
r_eof:     .byte 3, "eof"
r_getenv:  .byte 6, "getenv"
r_system:  .byte 6, "system"
r_time:    .byte 4, "time"
r_getkey:  .byte 6, "getkey"
r_pollkey: .byte 7, "pollkey"
        .ascii  " "
space_char = . - 1

        .include "fmt.s"

name:   .space  256
buffer: .space  256
