; primes: a sieve pipeline over four processors. The root (this program, booted by the server)
; boots a worker on each of its links 1 to 3 and tells each where it sits in the ring
;     root --link 1--> worker 1 --> worker 2 --> worker 3 --link 3--> root
; then one process sends the numbers 2 to LIMIT - 1 and a closing 0 round the ring, and another
; prints the primes as they come back, in order, with how many each worker found.

LIMIT   = 600
PER_LINE = 10

start:  ldc     config1
        ldc     LINK1_OUT
        call    boot_worker
        ldc     config2
        ldc     LINK2_OUT
        call    boot_worker
        ldc     config3
        ldc     LINK3_OUT
        call    boot_worker
        ldc     generator - .started
        ldc     generator_ws
        startp                  ; the numbers go out while this process prints what returns
.started:
        ldc     0
        stl     1               ; W@1: primes printed
        ldc     0
        stl     2               ; W@2..4: primes found by workers 1 to 3
        ldc     0
        stl     3
        ldc     0
        stl     4
        ldc     0
        stl     5               ; W@5: numbers no worker had room to decide
.next:  ldlp    0               ; W@0: what comes back
        ldc     LINK3_IN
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
        stl     0               ; prime * 4 + worker
        ldl     0
        ldc     3
        and
        ldlp    1
        wsub
        stl     6               ; W@6: the worker's counter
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
        stl     7               ; W@7: the worker being reported
.worker:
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
        cj      .worker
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

; boot_worker: A = a link's output channel, B = the worker's place: sends the worker's boot
; file down the link, then its place (input channel, output channel, stage).
boot_worker:
        ldc     worker
        ldl     1
        ldc     worker_end - worker
        out
        ldl     2
        ldl     1
        ldc     12
        out
        ret

; The numbers, as a process of its own on generator_ws.
generator:
        ldc     2
        stl     0
.next:  ldlp    0
        ldc     LINK1_OUT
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
        ldc     LINK1_OUT
        ldc     4
        out
        stopp

        .align  4               ; a worker's place, on its side of the ring
config1: .word  LINK0_IN, LINK1_OUT, 1
config2: .word  LINK1_IN, LINK2_OUT, 2
config3: .word  LINK1_IN, LINK0_OUT, 3
space:  .ascii  " "
below:  .ascii  " primes below "
below_end:
by:     .ascii  ", worker "
by_end:
colon:  .ascii  ": "
colon_end:
undecided: .ascii "numbers no worker had room for: "
undecided_end:
worker: .incbin "worker.btl"
worker_end:

        .include "fmt.s"

        .space  64              ; the generator's workspace, scheduler words below W
generator_ws:
        .space  16
