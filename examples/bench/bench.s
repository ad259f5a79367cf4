; bench: a fixed integer workload for measuring the processor's speed. Sieves the numbers
; below SIEVE_SIZE ROUNDS times (byte loads and stores, loops, compares), runs a multiply,
; shift and xor hash HASH_STEPS times, and prints a checksum of both, the same on every run.

SIEVE_SIZE = 8192
ROUNDS     = 20
HASH_STEPS = 200000

start:  ldc     0
        stl     1               ; W@1: checksum
        ldc     ROUNDS
        stl     2               ; W@2: rounds left
.round: ldc     sieve           ; every byte 1: a candidate
        stl     3
.fill:  ldc     1
        ldl     3
        sb
        ldl     3
        adc     1
        stl     3
        ldc     sieve + SIEVE_SIZE
        ldl     3
        gt
        cj      .sieve
        j       .fill
.sieve: ldc     2
        stl     4               ; W@4: the number
.outer: ldl     4
        ldl     4
        prod
        ldc     SIEVE_SIZE
        rev
        gt
        cj      .count          ; past the square root
        ldl     4
        ldc     sieve
        bsub
        lb
        cj      .skip
        ldl     4
        ldl     4
        prod
        stl     5               ; W@5: multiples from the square on
.cross: ldc     0
        ldl     5
        ldc     sieve
        bsub
        sb
        ldl     5
        ldl     4
        sum
        stl     5
        ldc     SIEVE_SIZE
        ldl     5
        gt
        cj      .skip
        j       .cross
.skip:  ldl     4
        adc     1
        stl     4
        j       .outer
.count: ldc     2
        stl     4
.tally: ldl     4
        ldc     sieve
        bsub
        lb
        cj      .composite
        ldl     1               ; checksum = checksum * 31 + prime
        ldc     31
        prod
        ldl     4
        sum
        stl     1
.composite:
        ldl     4
        adc     1
        stl     4
        ldc     SIEVE_SIZE
        ldl     4
        gt
        cj      .rounds
        j       .tally
.rounds:
        ldl     2
        adc     -1
        stl     2
        ldl     2
        cj      .hash
        j       .round
.hash:  ldc     HASH_STEPS
        stl     2
        ldc     #12345678
        stl     3               ; W@3: the hash state
.step:  ldl     3
        ldc     1103515245
        prod
        ldc     12345
        sum
        stl     3
        ldl     3
        ldc     13
        shr
        ldl     3
        xor
        ldl     1
        xor
        ldc     5
        shl
        ldl     1
        ldc     27
        shr
        or
        stl     1               ; checksum = (checksum ^ x ^ x >> 13) << 5 | checksum >> 27
        ldl     2
        adc     -1
        stl     2
        ldl     2
        cj      .done
        j       .step
.done:  ldc     label_end - label
        ldc     label
        call    put_str
        ldl     1
        call    put_hex
        call    put_nl
        ldc     SPS_SUCCESS
        call    sp_exit

label:  .ascii  "bench checksum "
label_end:

        .include "fmt.s"

sieve:  .space  SIEVE_SIZE
