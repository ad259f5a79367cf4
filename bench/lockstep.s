; lockstep: sends SP_WRITE of one byte to the standard output stream up the host link, waits for
; the reply and checks it, and sends the next, as many times as the decimal number that begins
; its command line (the configuration's SERVER_CMD_LINE); then ends the run, with failure if a
; reply was not the one expected. The request is built once, and each reply is taken as any
; program may take it: the length with the shortest reply there is, then the rest, if any. What
; is measured is the round trip through the host link and the server, not the library's framing.

start:  ldc     line
        ldc     1               ; the command line without the server's own part
        call    sp_cmdline
        stl     0               ; W@0: its length
        ldc     0
        stl     1               ; W@1: the requests left
        ldc     0
        stl     2               ; W@2: the index in the line
.digit: ldl     0
        ldl     2
        gt
        cj      .next           ; the end of the line
        ldc     line
        ldl     2
        bsub
        lb
        adc     -'0'
        stl     3               ; W@3: the digit, if it is one
        ldl     3
        ldc     9
        gt
        eqc     0
        cj      .next           ; above '9'
        ldc     0
        ldl     3
        gt
        eqc     0
        cj      .next           ; below '0'
        ldl     1
        ldc     10
        prod
        ldl     3
        sum
        stl     1
        ldl     2
        adc     1
        stl     2
        j       .digit
.next:  ldl     1
        cj      .done
        ldc     request
        ldc     LINK0_OUT
        ldc     request_end - request
        out
        ldc     reply
        ldc     LINK0_IN
        ldc     2 + REPLY_MIN
        in                      ; the length and the shortest reply there is
        ldc     reply + 1
        lb
        ldc     8
        shl
        ldc     reply
        lb
        or
        stl     4               ; W@4: the reply's length
        ldl     4
        ldc     REPLY_MAX
        gt
        eqc     0
        cj      .bad            ; longer than a reply can be
        ldc     REPLY_MIN
        ldl     4
        gt
        eqc     0
        cj      .bad            ; shorter than a reply can be
        ldl     4
        ldc     REPLY_MIN
        gt
        cj      .check          ; nothing more to take
        ldc     reply + 2 + REPLY_MIN
        ldc     LINK0_IN
        ldl     4
        adc     -REPLY_MIN
        in
.check: ldc     reply + 2
        lb
        eqc     SPR_OK
        cj      .bad
        ldc     reply + 3
        lb
        eqc     1               ; the count written
        cj      .bad
        ldl     1
        adc     -1
        stl     1
        j       .next
.done:  ldc     SPS_SUCCESS
        call    sp_exit
.bad:   ldc     SPS_FAILURE
        call    sp_exit

REPLY_MIN = 6                   ; a reply is padded to at least this, and to an even length
REPLY_MAX = 512

request: .byte  8, 0, SP_WRITE, 1, 0, 0, 0, 1, 0, '.'   ; stream 1, a link string of one byte
request_end:

        .include "sp.s"

        .align  4
reply:  .space  2 + REPLY_MAX
line:   .space  256
