-- review message directions: a task's messages also record a reviewer's verdict
-- ('review_decision') and the feedback a reviewer sends back with a task ('review_feedback'). A
-- CHECK list cannot be altered, so agent_messages is rebuilt with its rows. Nothing references it.

CREATE TABLE agent_messages_rebuilt (
    id TEXT PRIMARY KEY NOT NULL,
    task_id TEXT NOT NULL REFERENCES agent_tasks(id) ON DELETE CASCADE,
    direction TEXT NOT NULL CHECK (direction IN ('to_subagent', 'from_subagent', 'review_decision', 'review_feedback')),
    content_json TEXT NOT NULL,
    created_at_ms INTEGER NOT NULL
);

INSERT INTO agent_messages_rebuilt (id, task_id, direction, content_json, created_at_ms)
SELECT id, task_id, direction, content_json, created_at_ms
FROM agent_messages;

DROP TABLE agent_messages;

ALTER TABLE agent_messages_rebuilt RENAME TO agent_messages;
