; primes worker: one stage of the sieve pipeline. Booted by the root over its link 0, it reads
; its place from there (input channel, output channel, stage number), then takes numbers from
; its input: a number no prime it keeps divides is a new prime while it has room for one (sent
; on as -(prime * 4 + stage)), and is passed on otherwise. Primes found further up pass through,
; and 0, the end, is passed on before the worker stops.

KEEP    = 40                    ; primes kept by one stage

start:  ldlp    3               ; W@3..5: input channel, output channel, stage
        ldl     BOOT_LINK_IN
        ldc     12
        in
        ldc     0
        stl     1               ; W@1: primes kept
.next:  ldlp    0               ; W@0: the number
        ldl     3
        ldc     4
        in
        ldl     0
        cj      .end
        ldc     0
        ldl     0
        gt
        cj      .number
        j       .pass           ; a prime found further up
.number:
        ldc     0
        stl     2               ; W@2: index into the primes kept
.test:  ldl     1
        ldl     2
        gt
        cj      .prime
        ldl     0
        ldl     2
        ldc     kept
        wsub
        ldnl    0
        rem
        cj      .next           ; divisible: not a prime
        ldl     2
        adc     1
        stl     2
        j       .test
.prime: ldc     KEEP
        ldl     1
        gt
        cj      .pass           ; no room: the next stage decides
        ldl     0
        ldl     1
        ldc     kept
        wsub
        stnl    0
        ldl     1
        adc     1
        stl     1
        ldc     0
        ldl     0
        ldc     2
        shl
        ldl     5
        or
        diff
        stl     0
.pass:  ldlp    0
        ldl     4
        ldc     4
        out
        j       .next
.end:   ldlp    0
        ldl     4
        ldc     4
        out
        stopp

        .include "link.s"

kept:   .space  4 * KEEP
