/* The packed web interface, embedded as read-only data (see web_pack/main.cpp for the layout). */
#include "web_assets_digest.h"

    .section .rodata.kestrune_web,"a",@progbits
    .balign 16
    .global kestrune_web_assets_begin
    .type kestrune_web_assets_begin, @object
kestrune_web_assets_begin:
    .incbin KESTRUNE_WEB_BLOB
    .global kestrune_web_assets_end
    .type kestrune_web_assets_end, @object
kestrune_web_assets_end:
    .byte 0
    .section .rodata.kestrune_web_digest,"a",@progbits
    .ascii KESTRUNE_WEB_BLOB_DIGEST
    .section .note.GNU-stack,"",@progbits
