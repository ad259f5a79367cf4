; keys: draws a screen with the console's cursor controls, then shows the codes of every key
; typed (an extended key as 0 and its code, read as two requests) until Esc.

ESC     = 27
FIRST_ROW = 8                   ; the key log runs over rows 8 to 22
ROWS    = 15

start:  ldc     screen_end - screen
        ldc     screen
        call    put_str
        ldc     0
        stl     0               ; W@0: keys shown so far
.key:   call    sp_getkey
        stl     1               ; W@1: the key
        ldl     1
        eqc     ESC
        cj      .show
        j       .done
.show:  ldl     0               ; move to the key's row of the log: ESC [ row ; 1 H, then erase
        ldc     ROWS
        rem
        adc     FIRST_ROW
        call    goto_row
        ldc     erase_end - erase
        ldc     erase
        call    put_str
        ldc     key_end - key_text
        ldc     key_text
        call    put_str
        ldl     1
        call    put_dec
        ldl     1
        cj      .extended
        ldl     1               ; a printable character: show it as well
        ldc     31
        gt
        cj      .status
        ldc     127
        ldl     1
        gt
        cj      .status
        ldc     quote_end - quote
        ldc     quote
        call    put_str
        ldl     1
        ldc     key_char
        sb
        ldc     1
        ldc     key_char
        call    put_str
        ldc     1
        ldc     quote + 2       ; the closing quote
        call    put_str
        j       .status
.extended:
        call    sp_getkey       ; an extended key: its code is the next request's byte
        stl     1
        ldc     1
        ldc     space
        call    put_str
        ldl     1
        call    put_dec
        ldc     ext_end - ext_text
        ldc     ext_text
        call    put_str
.status:
        ldl     0
        adc     1
        stl     0
        ldc     count_end - count_text
        ldc     count_text
        call    put_str
        ldl     0
        call    put_dec
        j       .key
.done:  ldc     24
        call    goto_row
        ldc     bye_end - bye
        ldc     bye
        call    put_str
        ldc     SPS_SUCCESS
        call    sp_exit

; goto_row: A = row (1..25): moves the cursor to column 1 of that row.
goto_row:
        ajw     -3              ; 0..2: the sequence; 4: A
        ldc     ESC
        ldlp    0
        sb
        ldc     '['
        ldlp    0
        adc     1
        sb
        ldlp    0
        adc     2
        ldl     4
        call    fmt_dec         ; the row's digits after "ESC ["
        stl     4               ; their count
        ldc     rowend
        ldlp    0
        adc     2
        ldl     4
        bsub
        ldc     rowend_end - rowend
        move                    ; then ";1H"
        ldl     4
        adc     2 + rowend_end - rowend
        ldlp    0
        call    put_str
        ajw     3
        ret

screen: .ascii  "\e[2J"
        .ascii  "\e[1;1H+------------------------------------------------------------------------------+"
        .ascii  "\e[2;1H|"
        .ascii  "\e[2;80H|"
        .ascii  "\e[3;1H+------------------------------------------------------------------------------+"
        .ascii  "\e[2;30HVELDHOST key codes"
        .ascii  "\e[5;3HPress keys: each shows its code; a function or cursor key shows 0 and"
        .ascii  "\e[6;3Hits extended code. Esc ends the run."
screen_end:
erase:  .ascii  "\e[K"
erase_end:
key_text: .ascii "  key "
key_end:
quote:  .ascii  " ''"
quote_end = quote + 2
ext_text: .ascii " (extended)"
ext_end:
count_text: .ascii "\e[2;3Hkeys: "
count_end:
space:  .ascii  " "
rowend: .ascii  ";1H"
rowend_end:
bye:    .ascii  "Esc: the run ends.\r\n"
bye_end:

        .include "fmt.s"

key_char:
        .space  4
