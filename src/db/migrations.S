/* The migration scripts, linked in byte for byte (their checksums cover every byte). Each
   script gets a _begin and an _end symbol; a NUL follows _end so the text is also a C string. */
    .section .rodata.kestrune_migrations, "a"

    .macro kestrune_embed_migration number, file
    .global kestrune_migration_\number\()_begin
    .global kestrune_migration_\number\()_end
    .balign 16
kestrune_migration_\number\()_begin:
    .incbin "\file"
kestrune_migration_\number\()_end:
    .byte 0
    .endm

    kestrune_embed_migration 01, "20260801000001_initial.sql"
    kestrune_embed_migration 02, "20260805000002_durable_agent_tasks.sql"
    kestrune_embed_migration 03, "20260805000003_collaboration_and_model_health.sql"
    kestrune_embed_migration 04, "20260805000004_execution_plans_and_concurrency.sql"
    kestrune_embed_migration 05, "20260805000005_planner_and_artifact_retention.sql"
    kestrune_embed_migration 06, "20260805000006_scope_rate_limits.sql"
    kestrune_embed_migration 07, "20260809000007_provider_brand_and_streaming.sql"
    kestrune_embed_migration 08, "20260812000008_item_interrupted_status.sql"
    kestrune_embed_migration 09, "20260812000009_model_notes.sql"
    kestrune_embed_migration 10, "20260813000010_session_mode.sql"
    kestrune_embed_migration 11, "20260813000011_mcp_servers.sql"
    kestrune_embed_migration 12, "20260813000012_skills.sql"
    kestrune_embed_migration 13, "20260813000013_approvals_server_wide.sql"
    kestrune_embed_migration 14, "20260814000014_review_message_directions.sql"
    kestrune_embed_migration 15, "20261214000015_mcp_confirmation.sql"
    kestrune_embed_migration 16, "20261215000016_turn_write_indexes.sql"
    kestrune_embed_migration 17, "20261215000017_item_index_keys.sql"
    kestrune_embed_migration 18, "20261216000018_summary_lookup_index.sql"
    kestrune_embed_migration 19, "20261216000019_mcp_project_source.sql"
    kestrune_embed_migration 20, "20261217000020_mcp_working_folder.sql"
    kestrune_embed_migration 21, "20261218000021_test_run_failure.sql"
    kestrune_embed_migration 22, "20261218000022_stored_stop_failures.sql"

    .section .note.GNU-stack, "", @progbits
