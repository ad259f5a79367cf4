// The run-time routines every compiled program carries, in assembler source.
#include "compiler/runtime.h"

namespace veldocc {

// A call lowers W by four words, so on entry a routine finds its return address at word 0, A, B
// and C at words 1 to 3 and the caller's W@0 at word 4. Taking locals with ajw shifts all of
// these: after ajw -12, rt_divrem64 reads its three addresses at 13 to 15 and its mode at 16, so a
// changed ajw means renumbering the arguments. Registers do not survive a call, hence the reloads
// from the workspace after one. rt_take and rt_give drop W by a word because outword writes its
// value at W@0, where the return address lies.
const char* RuntimeSource() {
  // The 64-bit routines work on magnitudes and apply the sign last. rt_mul64 can join its cross
  // products with or, since one of them is zero unless both high words are set, which has already
  // set the error flag. A magnitude of exactly 2^63 passes only for a negative result: -2^62 * 2
  // fits, 2^62 * 2 does not. rt_divrem64 shifts |x| out at the top while quotient bits enter
  // below, 64 times; for a nonzero divisor the remainder stays under |y|, at most 2^63, so
  // doubling loses no bit. From -7 and 2 come 3 and 1, signed as quotient -3 and remainder -1.
  return R"RT(
; ---- run time: the host channels over link 0 ----
; A host channel's word holds RT_MAGIC, which no process descriptor can be; a byte channel
; whose word holds it is served by rt_out and rt_in instead of the channel instructions.
; Screen and error bytes are gathered into one SP_WRITE request, sent at a newline, when the
; buffer is full, when the stream changes, before a key is read and at the end.
RT_MAGIC    = #80000002
RT_LINK_OUT = #80000000
RT_LINK_IN  = #80000010
RT_BUF      = 480
RT_SUCCESS  = 999999999
RT_FAILURE  = -999999999

; rt_put16: A = value, B = address: the low 16 bits, little-endian.
rt_put16:
        ldl     1
        ldl     2
        sb
        ldl     1
        ldc     8
        shr
        ldl     2
        adc     1
        sb
        ret

; rt_put32: A = value, B = address.
rt_put32:
        ldl     2
        ldl     1
        call    rt_put16
        ldl     2
        adc     2
        ldl     1
        ldc     16
        shr
        call    rt_put16
        ret

; rt_transact: A = the request's length, its bytes from rt_pkt + 2. Sends it and reads the
; reply into rt_reply (its length first).
rt_transact:
        ldc     rt_pkt
        ldl     1
        call    rt_put16
        ldc     rt_pkt
        ldc     RT_LINK_OUT
        ldl     1
        adc     2
        out
        ldc     rt_reply
        ldc     RT_LINK_IN
        ldc     2
        in
        ldc     rt_reply + 1
        lb
        ldc     8
        shl
        ldc     rt_reply
        lb
        or
        stl     2
        ldl     2
        ldc     RT_BUF + 16
        gt
        cj      .fits
        seterr
.fits:  ldc     rt_reply + 2
        ldc     RT_LINK_IN
        ldl     2
        in
        ret

; rt_flush: sends what the buffer holds.
rt_flush:
        ldc     rt_state
        ldnl    1
        cj      .done
        ldc     13
        ldc     rt_pkt + 2
        sb
        ldc     rt_pkt + 3
        ldc     rt_state
        ldnl    0
        call    rt_put32
        ldc     rt_pkt + 7
        ldc     rt_state
        ldnl    1
        call    rt_put16
        ldc     rt_state
        ldnl    1
        adc     7
        call    rt_transact
        ldc     0
        ldc     rt_state
        stnl    1
.done:  ret

; The host channels are taken one process at a time: rt_lock, a process started before the
; program, takes a word from rt_take and then one from rt_give, so a second process asking in
; between waits on the channel, asleep.
rt_lock:
        ldlp    0
        ldc     rt_take_chan
        ldc     4
        in
        ldlp    0
        ldc     rt_give_chan
        ldc     4
        in
        j       rt_lock

rt_take:
        ajw     -1
        ldc     rt_take_chan
        ldc     0
        outword
        ajw     1
        ret

rt_give:
        ajw     -1
        ldc     rt_give_chan
        ldc     0
        outword
        ajw     1
        ret

; rt_out: A = channel word's address, B = the byte.
rt_out:
        call    rt_take
        ldl     2
        ldl     1
        call    rt_out_locked
        call    rt_give
        ret

; rt_in: A = channel word's address -> A = the next key.
rt_in:
        call    rt_take
        ldl     1
        call    rt_in_locked
        stl     1
        call    rt_give
        ldl     1
        ret

; rt_request: A = request, B = its length, C = reply buffer, the caller's W@0 = the buffer's
; size. -> A = the reply's length.
rt_request:
        ajw     -1
        call    rt_take
        ldl     5
        stl     0
        ldl     4
        ldl     3
        ldl     2
        call    rt_request_locked
        stl     2
        call    rt_give
        ldl     2
        ajw     1
        ret

rt_out_locked:
        ldl     1
        ldc     rt_error
        diff
        eqc     0
        adc     1               ; stream 1 (screen) or 2 (error)
        stl     1
        ldl     1
        ldc     rt_state
        ldnl    0
        diff
        cj      .same
        call    rt_flush
        ldl     1
        ldc     rt_state
        stnl    0
.same:  ldl     2
        ldc     rt_pkt + 9
        ldc     rt_state
        ldnl    1
        bsub
        sb
        ldc     rt_state
        ldnl    1
        adc     1
        ldc     rt_state
        stnl    1
        ldl     2
        eqc     10
        cj      .full
        call    rt_flush
        ret
.full:  ldc     rt_state
        ldnl    1
        ldc     RT_BUF
        diff
        cj      .flush
        ret
.flush: call    rt_flush
        ret

rt_in_locked:
        ldl     1
        ldc     rt_keyboard
        diff
        cj      .key
        seterr                  ; screen and error are output channels
.key:   call    rt_flush
        ldc     30
        ldc     rt_pkt + 2
        sb
        ldc     1
        call    rt_transact
        ldc     rt_reply + 3
        lb
        ret

; Sends the request (its tag first) and copies the reply (its result byte first) into the
; buffer, cut at its size.
rt_request_locked:
        ajw     -1
        call    rt_flush
        ldl     3
        ldc     RT_BUF + 9
        gt
        cj      .fits
        seterr
.fits:  ldl     2
        ldc     rt_pkt + 2
        ldl     3
        move
        ldl     3
        call    rt_transact
        ldc     rt_reply + 1
        lb
        ldc     8
        shl
        ldc     rt_reply
        lb
        or
        stl     0
        ldl     0
        ldl     5
        gt
        cj      .copy
        ldl     5
        stl     0
.copy:  ldc     rt_reply + 2
        ldl     4
        ldl     0
        move
        ldl     0
        ajw     1
        ret

; rt_mul64: A = &x, B = &y, C = &result, each two words (low first): result = x * y, the error
; flag set when the product does not fit 64 bits.
rt_mul64:
        ajw     -8              ; 0,1 |x|  2,3 |y|  4 sign  5,6 product  7 cross
        ldl     9
        ldnl    0
        stl     0
        ldl     9
        ldnl    1
        stl     1
        ldl     10
        ldnl    0
        stl     2
        ldl     10
        ldnl    1
        stl     3
        ldc     0
        stl     4
        ldc     0
        ldl     1
        gt
        cj      .xpos
        ldc     0
        ldc     0
        ldl     0
        ldiff
        stl     0
        ldc     0
        ldl     1
        ldiff
        stl     1
        ldl     4
        eqc     0
        stl     4
.xpos:  ldc     0
        ldl     3
        gt
        cj      .ypos
        ldc     0
        ldc     0
        ldl     2
        ldiff
        stl     2
        ldc     0
        ldl     3
        ldiff
        stl     3
        ldl     4
        eqc     0
        stl     4
.ypos:  ldl     1
        cj      .small
        ldl     3
        cj      .small
        seterr                  ; both above 32 bits
.small: ldc     0
        ldl     0
        ldl     2
        lmul
        stl     5
        stl     6
        ldc     0
        ldl     0
        ldl     3
        lmul
        stl     7
        cj      .c1
        seterr
.c1:    ldc     0
        ldl     1
        ldl     2
        lmul
        stl     0
        cj      .c2
        seterr
.c2:    ldl     7
        ldl     0
        or
        stl     7
        ldc     0
        ldl     6
        ldl     7
        lsum
        stl     6
        cj      .c3
        seterr
.c3:    ldl     6
        mint
        and
        cj      .fits
        ldl     4
        cj      .over
        ldl     6
        mint
        diff
        ldl     5
        or
        cj      .fits
.over:  seterr
.fits:  ldl     4
        cj      .store
        ldc     0
        ldc     0
        ldl     5
        ldiff
        stl     5
        ldc     0
        ldl     6
        ldiff
        stl     6
.store: ldl     5
        ldl     11
        stnl    0
        ldl     6
        ldl     11
        stnl    1
        ajw     8
        ret

; rt_divrem64: A = &x, B = &y, C = &result, the caller's W@0 = 0 for x / y, 1 for x \ y:
; the quotient rounded toward zero or the remainder with the sign of x. A zero divisor, and
; MOSTNEG / -1, set the error flag.
rt_divrem64:
        ajw     -12             ; 0,1 |x| then the quotient  2,3 |y|  4,5 remainder  6 count
        ldl     13              ; 7 quotient's sign  8 remainder's sign  9,10 difference
        ldnl    0
        stl     0
        ldl     13
        ldnl    1
        stl     1
        ldl     14
        ldnl    0
        stl     2
        ldl     14
        ldnl    1
        stl     3
        ldl     2
        ldl     3
        or
        eqc     0
        cj      .nonzero
        seterr
.nonzero:
        ldl     16
        cj      .quot
        j       .signs
.quot:  ldl     0               ; MOSTNEG / -1 does not fit
        ldl     1
        mint
        diff
        or
        cj      .mostneg
        j       .signs
.mostneg:
        ldl     2
        ldl     3
        and
        eqc     -1
        cj      .signs
        seterr
.signs: ldc     0
        stl     7
        ldc     0
        stl     8
        ldc     0
        ldl     1
        gt
        cj      .xpos
        ldc     0
        ldc     0
        ldl     0
        ldiff
        stl     0
        ldc     0
        ldl     1
        ldiff
        stl     1
        ldc     1
        stl     7
        ldc     1
        stl     8
.xpos:  ldc     0
        ldl     3
        gt
        cj      .ypos
        ldc     0
        ldc     0
        ldl     2
        ldiff
        stl     2
        ldc     0
        ldl     3
        ldiff
        stl     3
        ldl     7
        eqc     0
        stl     7
.ypos:  ldc     0
        stl     4
        ldc     0
        stl     5
        ldc     64
        stl     6
.loop:  ldl     5               ; remainder:x one place left
        ldl     4
        ldc     1
        lshl
        stl     4
        stl     5
        ldl     1
        ldc     31
        shr
        ldl     4
        or
        stl     4
        ldl     1
        ldl     0
        ldc     1
        lshl
        stl     0
        stl     1
        ldc     0               ; remainder - |y|, unsigned
        ldl     4
        ldl     2
        ldiff
        stl     9
        ldl     5
        ldl     3
        ldiff
        stl     10
        cj      .take
        j       .next
.take:  ldl     9
        stl     4
        ldl     10
        stl     5
        ldl     0
        ldc     1
        or
        stl     0
.next:  ldl     6
        adc     -1
        stl     6
        ldl     6
        cj      .done
        j       .loop
.done:  ldl     16
        cj      .result
        ldl     4
        stl     0
        ldl     5
        stl     1
        ldl     8
        stl     7
.result:
        ldl     7
        cj      .store
        ldc     0
        ldc     0
        ldl     0
        ldiff
        stl     0
        ldc     0
        ldl     1
        ldiff
        stl     1
.store: ldl     0
        ldl     15
        stnl    0
        ldl     1
        ldl     15
        stnl    1
        ajw     12
        ret

; rt_exit: A = status. Ends the run.
rt_exit:
        call    rt_take
        call    rt_flush
        ldc     35
        ldc     rt_pkt + 2
        sb
        ldc     rt_pkt + 3
        ldl     1
        call    rt_put32
        ldc     5
        call    rt_transact
        stopp
)RT";
}

// rt_pkt is both the output buffer and the place where requests are built, so rt_in_locked,
// rt_request_locked and rt_exit flush before they write to it; pending bytes would otherwise be
// overwritten. Those bytes start at rt_pkt + 9, after a two-byte length, the tag, four bytes of
// stream and two of count, which is why rt_flush passes the count plus 7 to rt_transact. With "hi"
// and a newline held, the request is 10 long and 12 bytes go out. On a change of stream the flush
// must come before the new number is stored, because rt_flush sends the stored one.
const char* RuntimeData() {
  // The sizes follow from the packet layouts. A full buffer ends at 9 + 480 = 489 of rt_pkt's 492
  // bytes, and the longest request that passes the check in rt_request_locked, 489, ends at 491.
  // rt_reply's 500 bytes take a two-byte length and up to 496 bytes of reply. The routines read
  // rt_state before they first write it, so its count must start at 0, and the two lock channels
  // must start empty, holding MOSTNEG INT. rt_lock's W has six words below it for the scheduler
  // and two from W up, the first receiving each word read.
  return R"RT(
        .align  4
rt_state:    .space 8           ; the buffer's stream, the bytes in it
rt_keyboard: .space 4
rt_screen:   .space 4
rt_error:    .space 4
rt_take_chan: .space 4
rt_give_chan: .space 4
rt_lock_ws:  .space 32          ; rt_lock's workspace: W at rt_lock_ws + 24
rt_pkt:      .space RT_BUF + 12
rt_reply:    .space RT_BUF + 20
)RT";
}

}  // namespace veldocc
