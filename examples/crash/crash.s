; crash: writes a line, then takes the mean of no samples. The division by zero sets the error
; flag, and with HaltOnError set the processor halts there: the server reports the board's
; error, and the post-mortem shows where it stopped.

start:  sethalterr              ; an error halts the processor instead of going on
        ldc     line_end - line
        ldc     line
        ldc     1               ; the standard output stream
        call    sp_puts
        ldc     0               ; the number of samples: none
        ldc     120             ; their sum
        call    mean
        ldc     SPS_SUCCESS     ; not reached
        call    sp_exit

; W@1 = the sum, W@2 = the number of samples -> A = the mean
mean:   ldl     1
        ldl     2
        div                     ; the sum over the number: divides by zero here
        ret

line:   .ascii  "Taking the mean of no samples..."
line_end:

        .include "sp.s"
