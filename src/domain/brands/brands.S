/* The built-in brand icons, linked in byte for byte (their sanitised form is hashed). Each icon
   gets a _begin and an _end symbol. */
    .section .rodata.kestrune_brands, "a"

    .macro kestrune_embed_brand name, file
    .global kestrune_brand_\name\()_begin
    .global kestrune_brand_\name\()_end
    .balign 16
kestrune_brand_\name\()_begin:
    .incbin "\file"
kestrune_brand_\name\()_end:
    .byte 0
    .endm

    kestrune_embed_brand openai, "openai.svg"
    kestrune_embed_brand anthropic, "anthropic.svg"
    kestrune_embed_brand google, "google.svg"
    kestrune_embed_brand deepseek, "deepseek.svg"
    kestrune_embed_brand qwen, "qwen.svg"
    kestrune_embed_brand kimi, "kimi.svg"
    kestrune_embed_brand minimax, "minimax.svg"
    kestrune_embed_brand zhipu, "zhipu.svg"
    kestrune_embed_brand mistral, "mistral.svg"
    kestrune_embed_brand meta, "meta.svg"
    kestrune_embed_brand moonshot, "moonshot.svg"
    kestrune_embed_brand groq, "groq.svg"
    kestrune_embed_brand openrouter, "openrouter.svg"
    kestrune_embed_brand xai, "xai.svg"
    kestrune_embed_brand ollama, "ollama.svg"
    kestrune_embed_brand generic, "generic.svg"

    .section .note.GNU-stack, "", @progbits
