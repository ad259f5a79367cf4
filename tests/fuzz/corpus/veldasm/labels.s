; a loop with a forward and a backward label, a constant and data
COUNT = 10
start:  ldc COUNT
        stl 0
.loop:  ldl 0
        adc -1
        stl 0
        ldl 0
        cj done
        j .loop
done:   ldc message - start
        stopp
message: .asciz "hello\r\n"
        .align 4
table:  .word 1, 2, start, done - start
        .space 16
