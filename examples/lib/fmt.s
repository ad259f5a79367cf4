; Text output on top of sp.s: strings, new lines and numbers on the standard output stream.
;
;   put_str  A=address B=length        writes the bytes to stream 1
;   put_nl                             writes CR LF
;   put_dec  A=value                   writes the signed decimal value
;   put_hex  A=value                   writes the value as 8 hexadecimal digits
;   fmt_dec  A=value B=buffer (12)     -> A = length of the signed decimal text stored there
;   fmt_hex  A=value B=buffer (8)      -> A = 8, the digits stored there

        .include "sp.s"

put_str:
        ldl     2
        ldl     1
        ldc     1
        call    sp_write
        ret

put_nl:
        ldc     2
        ldc     fmt_crlf
        call    put_str
        ret

put_dec:
        ajw     -3              ; 0..2: the text; 4: A
        ldlp    0
        ldl     4
        call    fmt_dec
        ldlp    0
        call    put_str
        ajw     3
        ret

put_hex:
        ajw     -2              ; 0..1: the digits; 3: A
        ldlp    0
        ldl     3
        call    fmt_hex
        ldlp    0
        call    put_str
        ajw     2
        ret

fmt_dec:
        ajw     -7              ; 0: value, 1: length, 2: k, 3..6: digits from the end; 8: A, 9: B
        ldl     8
        stl     0
        ldc     0
        stl     1
        ldc     0
        ldl     0
        gt
        cj      .digits
        ldc     '-'
        ldl     9
        sb
        ldc     1
        stl     1
        ldc     0
        ldl     0
        diff                    ; the magnitude, unsigned (MostNeg too)
        stl     0
.digits: ldc    16
        stl     2
.next:  ldl     2
        adc     -1
        stl     2
        ldc     0
        ldl     0
        ldc     10
        ldiv                    ; unsigned: A = quotient, B = remainder
        stl     0
        adc     '0'
        ldlp    3
        ldl     2
        bsub
        sb
        ldl     0
        cj      .copy
        j       .next
.copy:  ldc     16
        ldl     2
        diff
        stl     0               ; the number of digits
        ldlp    3
        ldl     2
        bsub
        ldl     9
        ldl     1
        bsub
        ldl     0
        move                    ; after the sign, if any
        ldl     1
        ldl     0
        sum
        ajw     7
        ret

fmt_hex:
        ajw     -1              ; 0: digit index; 2: A, 3: B
        ldc     8
        stl     0
.next:  ldl     0
        adc     -1
        stl     0
        ldl     2
        ldc     15
        and
        ldc     fmt_digits
        bsub
        lb
        ldl     3
        ldl     0
        bsub
        sb
        ldl     2
        ldc     4
        shr
        stl     2
        ldl     0
        cj      .done
        j       .next
.done:  ldc     8
        ajw     1
        ret

fmt_digits:
        .ascii  "0123456789ABCDEF"
fmt_crlf:
        .ascii  "\r\n"
