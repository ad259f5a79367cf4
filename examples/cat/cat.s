; cat: prints the host file named by the first word of its command line, then ends. The name
; comes from the configuration's SERVER_CMD_LINE line.

start:  ldc     name
        ldc     1               ; the command line without the server's own part
        call    sp_cmdline
        stl     0               ; W@0: its length
        ldc     0
        stl     1               ; W@1: the first word's length
.scan:  ldl     0               ; the first word ends at a space or at the end
        ldl     1
        gt
        cj      .named
        ldc     name
        ldl     1
        bsub
        lb
        eqc     ' '
        eqc     0
        cj      .named
        ldl     1
        adc     1
        stl     1
        j       .scan
.named: ldl     1
        cj      .nofile
        ldc     SPM_INPUT + 256 * SPT_BINARY
        ldl     1
        ldc     name
        call    sp_open
        stl     2               ; W@2: the stream
        ldc     0
        ldl     2
        gt
        cj      .copy
        ldc     cannot_end - cannot
        ldc     cannot
        ldc     2
        call    sp_write
        ldl     1
        ldc     name
        ldc     2
        call    sp_puts
        ldc     SPS_FAILURE
        call    sp_exit
.copy:  ldc     SP_CHUNK
        ldc     buffer
        ldl     2
        call    sp_read
        stl     3               ; W@3: the bytes read
        ldl     3
        cj      .end
        ldl     3
        ldc     buffer
        ldc     1
        call    sp_write
        j       .copy
.end:   ldl     2
        call    sp_close
        ldc     SPS_SUCCESS
        call    sp_exit
.nofile:
        ldc     usage_end - usage
        ldc     usage
        ldc     2
        call    sp_puts
        ldc     SPS_FAILURE
        call    sp_exit

cannot: .ascii  "cat: cannot open "
cannot_end:
usage:  .ascii  "cat: name a file on the SERVER_CMD_LINE line of the configuration"
usage_end:

        .include "sp.s"

name:   .space  256
buffer: .space  SP_CHUNK
