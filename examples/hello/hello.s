; hello: writes a line on the console and ends the run with a status.

start:  ldc     hello_end - hello
        ldc     hello
        ldc     1               ; the standard output stream
        call    sp_puts
        ldc     SPS_SUCCESS
        call    sp_exit

hello:  .ascii  "Hello from the transputer network!"
hello_end:

        .include "sp.s"
