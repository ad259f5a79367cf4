; Server requests on link 0: each routine frames one request (a 2-byte little-endian length,
; then the tag and the fields), sends it up the host link, and takes the reply apart.
;
; Calling convention of the whole library: arguments in A, B, C (loaded C first), "call NAME",
; the result in A; A, B, C are not kept. The routines share one packet buffer, so only one
; process of a program may use them at a time. Include this file after the program's code, so
; that the buffer (a reserved block) stays out of the boot file.
;
;   sp_write   A=stream B=address C=length         -> A = bytes written (any length)
;   sp_puts    A=stream B=address C=length         -> A = count (a line of at most 500 bytes)
;   sp_read    A=stream B=address C=maximum        -> A = bytes read (at most 500 a call)
;   sp_gets    A=stream B=address C=maximum        -> A = line length, -1 at the end of the file
;   sp_open    A=name B=name length C=mode+256*type -> A = stream id, -1 when it failed
;   sp_close   A=stream                            -> A = result byte
;   sp_seek    A=stream B=offset C=origin          -> A = result byte
;   sp_tell    A=stream                            -> A = position, -1 when it failed
;   sp_eof     A=stream                            -> A = result byte (0: at the end)
;   sp_getkey                                      -> A = key byte
;   sp_pollkey                                     -> A = key byte, -1 when none is waiting
;   sp_getenv  A=name B=name length C=buffer (255) -> A = value length, -1 when not set
;   sp_time                                        -> A, B = the two words of the reply
;   sp_system  A=command B=command length          -> A = status
;   sp_cmdline A=selector B=buffer (255)           -> A = length
;   sp_exit    A=status                            -> does not return

        .include "link.s"

SP_OPEN     = 10
SP_CLOSE    = 11
SP_READ     = 12
SP_WRITE    = 13
SP_GETS     = 14
SP_PUTS     = 15
SP_SEEK     = 17
SP_TELL     = 18
SP_EOF      = 19
SP_GETKEY   = 30
SP_POLLKEY  = 31
SP_GETENV   = 32
SP_TIME     = 33
SP_SYSTEM   = 34
SP_EXIT     = 35
SP_CMDLINE  = 40

SPR_OK      = 0
SPM_INPUT   = 1                 ; open modes
SPM_OUTPUT  = 2
SPM_APPEND  = 3
SPT_BINARY  = 1                 ; file types, times 256 in sp_open's C
SPT_TEXT    = 2
SPO_START   = 1                 ; seek origins
SPO_CURRENT = 2
SPO_END     = 3
SPS_SUCCESS = 999999999
SPS_FAILURE = -999999999
SP_CHUNK    = 500               ; data bytes per request

sp_data     = sp_buffer + 2     ; the request's tag, then the reply's result byte

; sp_transact: A = the request's length (its bytes at sp_data). Sends it, receives the reply
; into sp_buffer. -> A = the result byte.
sp_transact:
        ldl     1
        ldc     sp_buffer
        sb
        ldl     1
        ldc     8
        shr
        ldc     sp_buffer + 1
        sb
        ldc     sp_buffer
        ldc     LINK0_OUT
        ldl     1
        adc     2
        out
        ldc     sp_buffer
        ldc     LINK0_IN
        ldc     2
        in
        ldc     sp_buffer + 1
        lb
        ldc     8
        shl
        ldc     sp_buffer
        lb
        or
        stl     1
        ldc     sp_data
        ldc     LINK0_IN
        ldl     1
        in
        ldc     sp_data
        lb
        ret

; sp_put32: A = value, B = address: stores the word there, little-endian, at any alignment.
sp_put32:
        ldl     1
        ldl     2
        sb
        ldl     1
        ldc     8
        shr
        ldl     2
        adc     1
        sb
        ldl     1
        ldc     16
        shr
        ldl     2
        adc     2
        sb
        ldl     1
        ldc     24
        shr
        ldl     2
        adc     3
        sb
        ret

; sp_put16: A = value, B = address: stores the low 16 bits there, little-endian.
sp_put16:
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

; sp_get32: A = address -> A = the little-endian word there.
sp_get32:
        ldl     1
        adc     3
        lb
        ldc     8
        shl
        ldl     1
        adc     2
        lb
        or
        ldc     8
        shl
        ldl     1
        adc     1
        lb
        or
        ldc     8
        shl
        ldl     1
        lb
        or
        ret

; sp_get16: A = address -> A = the signed 16-bit little-endian value there.
sp_get16:
        ldl     1
        adc     1
        lb
        ldc     8
        shl
        ldl     1
        lb
        or
        ldc     #8000
        xword
        ret

; sp_put_string: A = offset in sp_data, B = address, C = length: stores a link string there.
; -> A = the offset after it.
sp_put_string:
        ldc     sp_data
        ldl     1
        bsub
        ldl     3
        call    sp_put16
        ldl     2
        ldc     sp_data + 2
        ldl     1
        bsub
        ldl     3
        move
        ldl     1
        ldl     3
        sum
        adc     2
        ret

; sp_take_string: A = buffer, B = maximum: copies the reply's link string (after the result
; byte) into the buffer, cut at the maximum. -> A = the bytes copied.
sp_take_string:
        ldc     sp_data + 1
        call    sp_get16
        stl     3               ; the string's length (C's slot of the frame is ours)
        ldl     3
        ldl     2
        gt
        cj      .fits
        ldl     2
        stl     3
.fits:  ldc     0
        ldl     3
        gt
        cj      .copy
        ldc     0
        stl     3
.copy:  ldc     sp_data + 3
        ldl     1
        ldl     3
        move
        ldl     3
        ret

; sp_stream_data: the tag already at sp_data; A = stream, B = address, C = length (at most
; SP_CHUNK). Sends stream and data as a link string. -> A = the count in the reply.
sp_stream_data:
        ldc     sp_data + 1
        ldl     1
        call    sp_put32
        ldl     3
        ldl     2
        ldc     5
        call    sp_put_string
        call    sp_transact
        ldc     sp_data + 1
        call    sp_get16
        ret

sp_write:
        ajw     -2              ; 0: total, 1: this request's length; 3..5: A, B, C
        ldc     0
        stl     0
.next:  ldl     5
        cj      .done
        ldl     5
        stl     1
        ldl     1
        ldc     SP_CHUNK
        gt
        cj      .send
        ldc     SP_CHUNK
        stl     1
.send:  ldc     SP_WRITE
        ldc     sp_data
        sb
        ldl     1
        ldl     4
        ldl     3
        call    sp_stream_data
        ldl     0
        sum
        stl     0
        ldl     4
        ldl     1
        sum
        stl     4
        ldl     5
        ldl     1
        diff
        stl     5
        j       .next
.done:  ldl     0
        ajw     2
        ret

sp_puts:
        ldl     3
        ldc     SP_CHUNK
        gt
        cj      .send
        ldc     SP_CHUNK
        stl     3
.send:  ldc     SP_PUTS
        ldc     sp_data
        sb
        ldl     3
        ldl     2
        ldl     1
        call    sp_stream_data
        ret

; sp_fetch: the tag already at sp_data; A = stream, B = buffer, C = maximum. Asks for at most
; SP_CHUNK bytes and copies the reply's string. -> A = the bytes copied.
sp_fetch:
        ldl     3
        ldc     SP_CHUNK
        gt
        cj      .ask
        ldc     SP_CHUNK
        stl     3
.ask:   ldc     sp_data + 1
        ldl     1
        call    sp_put32
        ldc     sp_data + 5
        ldl     3
        call    sp_put16
        ldc     7
        call    sp_transact
        ldl     3
        ldl     2
        call    sp_take_string
        ret

sp_read:
        ldc     SP_READ
        ldc     sp_data
        sb
        ldl     3
        ldl     2
        ldl     1
        call    sp_fetch
        ret

sp_gets:
        ldc     SP_GETS
        ldc     sp_data
        sb
        ldl     3
        ldl     2
        ldl     1
        call    sp_fetch
        stl     1
        ldc     sp_data
        lb
        cj      .ok
        ldc     -1
        stl     1
.ok:    ldl     1
        ret

sp_open:
        ldc     SP_OPEN
        ldc     sp_data
        sb
        ldl     2
        ldl     1
        ldc     1
        call    sp_put_string
        stl     1               ; the offset of the type byte
        ldl     3
        ldc     8
        shr
        stl     2               ; the type
        ldl     2
        cj      .binary
        j       .typed
.binary: ldc    SPT_BINARY
        stl     2
.typed: ldl     2
        ldc     sp_data
        ldl     1
        bsub
        sb
        ldl     3
        ldc     sp_data + 1
        ldl     1
        bsub
        sb
        ldl     1
        adc     2
        call    sp_transact
        cj      .ok
        ldc     -1
        ret
.ok:    ldc     sp_data + 1
        call    sp_get32
        ret

; sp_stream_only: A = tag, B = stream: a request of the two. -> A = the result byte.
sp_stream_only:
        ldl     1
        ldc     sp_data
        sb
        ldc     sp_data + 1
        ldl     2
        call    sp_put32
        ldc     5
        call    sp_transact
        ret

sp_close:
        ldl     1
        ldc     SP_CLOSE
        call    sp_stream_only
        ret

sp_eof:
        ldl     1
        ldc     SP_EOF
        call    sp_stream_only
        ret

sp_tell:
        ldl     1
        ldc     SP_TELL
        call    sp_stream_only
        cj      .ok
        ldc     -1
        ret
.ok:    ldc     sp_data + 1
        call    sp_get32
        ret

sp_seek:
        ldc     SP_SEEK
        ldc     sp_data
        sb
        ldc     sp_data + 1
        ldl     1
        call    sp_put32
        ldc     sp_data + 5
        ldl     2
        call    sp_put32
        ldc     sp_data + 9
        ldl     3
        call    sp_put32
        ldc     13
        call    sp_transact
        ret

sp_getkey:
        ldc     SP_GETKEY
        ldc     sp_data
        sb
        ldc     1
        call    sp_transact
        ldc     sp_data + 1
        lb
        ret

sp_pollkey:
        ldc     SP_POLLKEY
        ldc     sp_data
        sb
        ldc     1
        call    sp_transact
        cj      .key
        ldc     -1
        ret
.key:   ldc     sp_data + 1
        lb
        ret

sp_getenv:
        ldc     SP_GETENV
        ldc     sp_data
        sb
        ldl     2
        ldl     1
        ldc     1
        call    sp_put_string
        call    sp_transact
        stl     1
        ldc     255
        ldl     3
        call    sp_take_string
        stl     2
        ldl     1
        cj      .ok
        ldc     -1
        ret
.ok:    ldl     2
        ret

sp_time:
        ldc     SP_TIME
        ldc     sp_data
        sb
        ldc     1
        call    sp_transact
        ldc     sp_data + 5
        call    sp_get32
        stl     1
        ldc     sp_data + 1
        call    sp_get32
        ldl     1
        rev
        ret

sp_system:
        ldc     SP_SYSTEM
        ldc     sp_data
        sb
        ldl     2
        ldl     1
        ldc     1
        call    sp_put_string
        call    sp_transact
        ldc     sp_data + 1
        call    sp_get32
        ret

sp_cmdline:
        ldc     SP_CMDLINE
        ldc     sp_data
        sb
        ldl     1
        ldc     sp_data + 1
        sb
        ldc     2
        call    sp_transact
        ldc     255
        ldl     2
        call    sp_take_string
        ret

sp_exit:
        ldc     SP_EXIT
        ldc     sp_data
        sb
        ldc     sp_data + 1
        ldl     1
        call    sp_put32
        ldc     5
        call    sp_transact
        stopp                   ; the server ends the run after its reply

        .align  4
sp_buffer:
        .space  2 + 512 + 2     ; length, data, room for a link string's count at the end
