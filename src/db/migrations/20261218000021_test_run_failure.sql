-- test run failure: what a failed model test met, as its code and values (JSON), so the page tells
-- a stored run as it told the test when it ran.

ALTER TABLE provider_test_runs ADD COLUMN failure_json TEXT;
