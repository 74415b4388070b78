/* The application's 32 x 32 RGBA window icon (a light-blue paper plane), embedded as read-only data. */
    .section .rodata.kestrune_window_icon,"a",@progbits
    .balign 16
    .global kestrune_window_icon_begin
    .type kestrune_window_icon_begin, @object
kestrune_window_icon_begin:
    .incbin KESTRUNE_WINDOW_ICON
    .global kestrune_window_icon_end
    .type kestrune_window_icon_end, @object
kestrune_window_icon_end:
    .byte 0
    .section .note.GNU-stack,"",@progbits
