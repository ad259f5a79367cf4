; The processor's fixed words: link channels, event channel, timer queues, special values.
; Used by the other library files and the examples.

LINK0_OUT   = #80000000         ; channel words of the four links, output side
LINK1_OUT   = #80000004
LINK2_OUT   = #80000008
LINK3_OUT   = #8000000C
LINK0_IN    = #80000010         ; and input side
LINK1_IN    = #80000014
LINK2_IN    = #80000018
LINK3_IN    = #8000001C
EVENT_IN    = #80000020
NOT_PROCESS = #80000000         ; an empty channel word or queue
MEM_START   = #80000070

; What the bootstrap leaves in the program's first workspace words (see veldasm's boot files).
BOOT_LINK_IN = 0                ; W@0: the boot link's input channel word (output: 16 lower)
BOOT_IMAGE   = 1                ; W@1: the program's size in bytes, loaded at its origin
BOOT_LOADER  = 2                ; W@2: the primary bootstrap's size, still at MemStart
