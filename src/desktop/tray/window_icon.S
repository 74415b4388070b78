/* The application's 32 x 32 RGBA icon (a light-blue paper plane) for the tray, and its 256 x 256 PNG
   picture for the window, embedded as read-only data. */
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
    .section .rodata.kestrune_window_picture,"a",@progbits
    .balign 16
    .global kestrune_window_picture_begin
    .type kestrune_window_picture_begin, @object
kestrune_window_picture_begin:
    .incbin KESTRUNE_WINDOW_PICTURE
    .global kestrune_window_picture_end
    .type kestrune_window_picture_end, @object
kestrune_window_picture_end:
    .byte 0
    .section .note.GNU-stack,"",@progbits
