; primes worker: one stage of the sieve. Booted over its link 0, it reads its place from there:
;   W@3 follow    how many more places come after this one, for processors it boots
;   W@4 in        the channel its numbers come from
;   W@5 out       the channel it passes numbers on to
;   W@6 stage     its number in the pipeline
;   W@7 boot      a link's output channel to boot the next processor on, or 0
;   W@8, W@9      a pair of channels to relay words between (results going back), or 0
; When it boots another processor it sends the boot file it came from itself (the bootstrap
; still at MemStart, the program as loaded) and then the places that follow its own.
; A number no kept prime divides is a new prime while the stage has room for one, and goes on as
; -(prime * 4 + stage); otherwise it goes on unchanged, as do results from stages before. 0 is
; the end: passed on, then the stage stops.

KEEP    = 40                    ; primes kept by one stage
PLACE   = 32                    ; bytes of a place

start:  ldl     BOOT_LINK_IN
        stl     11              ; W@11: the boot link's input channel
        ldl     BOOT_IMAGE
        stl     12              ; W@12: this program's size
        ldl     BOOT_LOADER
        stl     13              ; W@13: the bootstrap's size
        ldlp    3
        ldl     11
        ldc     PLACE
        in
        ldl     7
        cj      .placed
        ldl     7               ; boot the next processor as this one was booted
        ldl     13
        outbyte
        ldc     MEM_START
        ldl     7
        ldl     13
        out
        ldc     start
        ldl     7
        ldl     12
        out
.follow: ldl    3
        cj      .placed
        ldlp    14              ; W@14..21: a place going on
        ldl     11
        ldc     PLACE
        in
        ldlp    14
        ldl     7
        ldc     PLACE
        out
        ldl     3
        adc     -1
        stl     3
        j       .follow
.placed: ldl    8
        cj      .sieve
        ldl     8
        ldc     relay_ws
        stnl    1
        ldl     9
        ldc     relay_ws
        stnl    2
        ldc     relay - .relaying
        ldc     relay_ws
        startp
.relaying:
.sieve: ldc     0
        stl     1               ; W@1: primes kept
.next:  ldlp    0               ; W@0: the number
        ldl     4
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
        ldl     6
        or
        diff
        stl     0
.pass:  ldlp    0
        ldl     5
        ldc     4
        out
        j       .next
.end:   ldlp    0
        ldl     5
        ldc     4
        out
        stopp

; The relay, a process of its own on relay_ws: words from W@1 go to W@2 until 0.
relay:  ldlp    0
        ldl     1
        ldc     4
        in
        ldlp    0
        ldl     2
        ldc     4
        out
        ldl     0
        cj      .end
        j       relay
.end:   stopp

        .include "link.s"

kept:   .space  4 * KEEP
        .space  64              ; the relay's workspace, scheduler words below W
relay_ws:
        .space  16
