; primes: a sieve over four processors. The root (this program, booted by the server) boots
; three workers, each a stage of the sieve, and tells each its place; then one process sends the
; numbers 2 to LIMIT - 1 and a closing 0 down the stages, and another prints the primes as they
; come back, in order, with how many each stage found. The command line chooses the network:
;   pipeline   root -> 1 -> 2 -> 3, each booting the next; the primes come back up the pipeline
;   grid       a 2x2 grid: root -> 1 -> 3 -> 2 -> root; the root boots 1 and 2, 1 boots 3

LIMIT   = 600
PER_LINE = 10
PLACE   = 32                    ; bytes of a worker's place (see worker.s)

start:  ldc     command
        ldc     1
        call    sp_cmdline
        stl     0
        ldc     pipeline
        stl     1               ; W@1: the chosen network's table
        ldl     0
        cj      .chosen
        ldc     command
        lb
        eqc     'g'
        cj      .chosen
        ldc     grid
        stl     1
.chosen:
        ldl     1
        ldnl    0
        ldc     generator_ws
        stnl    1               ; where the numbers go, for the generator
        ldl     1
        ldnl    1
        stl     9               ; W@9: where the primes come back
        ldl     1
        ldnl    2
        stl     2               ; W@2: workers to boot from here
        ldl     1
        ldnlp   3
        stl     1               ; W@1: the first boot record: link, places, the places
.boot:  ldl     2
        cj      .booted
        ldl     1
        ldnl    0
        stl     3               ; W@3: the link
        ldl     1
        ldnl    1
        ldc     5
        shl
        stl     4               ; W@4: the places' bytes
        ldc     worker
        ldl     3
        ldc     worker_end - worker
        out
        ldl     1
        ldnlp   2
        ldl     3
        ldl     4
        out
        ldl     4
        ldl     1
        ldnlp   2
        bsub
        stl     1
        ldl     2
        adc     -1
        stl     2
        j       .boot
.booted:
        ldc     generator - .started
        ldc     generator_ws
        startp                  ; the numbers go out while this process prints what returns
.started:
        ldc     0
        stl     1               ; W@1: primes printed
        ldc     0
        stl     2               ; W@2..4: primes found by stages 1 to 3
        ldc     0
        stl     3
        ldc     0
        stl     4
        ldc     0
        stl     5               ; W@5: numbers no stage had room to decide
.next:  ldlp    0               ; W@0: what comes back
        ldl     9
        ldc     4
        in
        ldl     0
        cj      .end
        ldc     0
        ldl     0
        gt
        cj      .undecided
        ldc     0
        ldl     0
        diff
        stl     0               ; prime * 4 + stage
        ldl     0
        ldc     3
        and
        ldlp    1
        wsub
        stl     6               ; W@6: the stage's counter
        ldl     6
        ldnl    0
        adc     1
        ldl     6
        stnl    0
        ldl     1               ; a space between primes, a new line after every PER_LINE
        cj      .print
        ldl     1
        ldc     PER_LINE
        rem
        cj      .line
        ldc     1
        ldc     space
        call    put_str
        j       .print
.line:  call    put_nl
.print: ldl     0
        ldc     2
        shr
        call    put_dec
        ldl     1
        adc     1
        stl     1
        j       .next
.undecided:
        ldl     5
        adc     1
        stl     5
        j       .next
.end:   ldl     1
        cj      .summary
        call    put_nl
.summary:
        ldl     1
        call    put_dec
        ldc     below_end - below
        ldc     below
        call    put_str
        ldc     LIMIT
        call    put_dec
        ldc     1
        stl     7               ; W@7: the stage being reported
.stage:
        ldc     by_end - by
        ldc     by
        call    put_str
        ldl     7
        call    put_dec
        ldc     colon_end - colon
        ldc     colon
        call    put_str
        ldl     7
        ldlp    1
        wsub
        ldnl    0
        call    put_dec
        ldl     7
        adc     1
        stl     7
        ldl     7
        eqc     4
        cj      .stage
        call    put_nl
        ldl     5
        cj      .done
        ldc     undecided_end - undecided
        ldc     undecided
        call    put_str
        ldl     5
        call    put_dec
        call    put_nl
        ldc     SPS_FAILURE
        call    sp_exit
.done:  ldc     SPS_SUCCESS
        call    sp_exit

; The numbers, as a process of its own on generator_ws, W@1 the channel they go to.
generator:
        ldc     2
        stl     0
.next:  ldlp    0
        ldl     1
        ldc     4
        out
        ldl     0
        adc     1
        stl     0
        ldc     LIMIT
        ldl     0
        gt
        cj      .end
        j       .next
.end:   ldc     0
        stl     0
        ldlp    0
        ldl     1
        ldc     4
        out
        stopp

; The networks: where the numbers go, where the primes come back, the boot records; a record is
; the link to boot a worker on, the number of places that follow, and the places (follow, in,
; out, stage, boot, relay in, relay out, 0), the worker's own first.
        .align  4
pipeline:
        .word   LINK1_OUT, LINK1_IN, 1
        .word   LINK1_OUT, 3
        .word   2, LINK0_IN, LINK1_OUT, 1, LINK1_OUT, LINK1_IN, LINK0_OUT, 0
        .word   1, LINK0_IN, LINK1_OUT, 2, LINK1_OUT, LINK1_IN, LINK0_OUT, 0
        .word   0, LINK0_IN, LINK0_OUT, 3, 0, 0, 0, 0
grid:   .word   LINK1_OUT, LINK2_IN, 2
        .word   LINK1_OUT, 2
        .word   1, LINK0_IN, LINK1_OUT, 1, LINK1_OUT, 0, 0, 0     ; processor 1, booting 3
        .word   0, LINK0_IN, LINK1_OUT, 2, 0, 0, 0, 0             ; processor 3, on to 2
        .word   LINK2_OUT, 1
        .word   0, LINK1_IN, LINK0_OUT, 3, 0, 0, 0, 0             ; processor 2, back to 0
space:  .ascii  " "
below:  .ascii  " primes below "
below_end:
by:     .ascii  ", stage "
by_end:
colon:  .ascii  ": "
colon_end:
undecided: .ascii "numbers no stage had room for: "
undecided_end:
worker: .incbin "worker.btl"
worker_end:

        .include "fmt.s"

        .space  64              ; the generator's workspace, scheduler words below W
generator_ws:
        .space  16
command: .space 256
