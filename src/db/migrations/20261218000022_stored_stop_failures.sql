-- stored stop failures: an answer stored before failures were kept as codes holds only its words.
-- Those of a stopped turn and of a turn Kestrune's exit cut short are the app's own fixed texts, so
-- they are given the failure the app now stores beside them; every other row is left as it is.

UPDATE items
SET content_json = json_set(content_json, '$.failure', json('{"code":"turn_cancelled","values":{}}'))
WHERE kind = 'message' AND status = 'failed'
  AND json_valid(content_json) AND json_type(content_json) = 'object'
  AND json_extract(content_json, '$.failure') IS NULL
  AND json_type(content_json, '$.error') = 'text'
  AND (trim(json_extract(content_json, '$.error'), char(32, 9, 10, 13)) = 'cancelled'
       OR trim(json_extract(content_json, '$.error'), char(32, 9, 10, 13)) GLOB '*: cancelled'
       OR trim(json_extract(content_json, '$.error'), char(32, 9, 10, 13)) GLOB '*execution cancelled');

UPDATE items
SET content_json = json_set(content_json, '$.failure', json('{"code":"turn_interrupted_by_exit","values":{}}'))
WHERE kind = 'message' AND status IN ('failed', 'interrupted')
  AND json_valid(content_json) AND json_type(content_json) = 'object'
  AND json_extract(content_json, '$.failure') IS NULL
  AND json_type(content_json, '$.error') = 'text'
  AND trim(json_extract(content_json, '$.error'), char(32, 9, 10, 13)) IN (
      'turn interrupted: Kestrune stopped before the turn ended', 'turn interrupted: Kestrune is quitting');
