/* The llama.cpp runtime archive a build may carry (the KESTRUNE_RUNTIME_ARCHIVE option names it);
   without one the block is empty. */
    .section .rodata.kestrune_runtime,"a",@progbits
    .balign 16
    .global kestrune_runtime_archive_begin
    .type kestrune_runtime_archive_begin, @object
kestrune_runtime_archive_begin:
#ifdef KESTRUNE_RUNTIME_ARCHIVE_FILE
    .incbin KESTRUNE_RUNTIME_ARCHIVE_FILE
#endif
    .global kestrune_runtime_archive_end
    .type kestrune_runtime_archive_end, @object
kestrune_runtime_archive_end:
    .byte 0
    .section .note.GNU-stack,"",@progbits
