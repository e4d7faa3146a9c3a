// The layout of "node.db" and its migration, run at every open: the script
// creates what is missing, then columns added since the first layout are
// added one by one, so that an older database comes up to this layout and a
// current one is left unchanged.
#include <cstring>
#include <set>

#include "sqlitestore/store.h"
#include "sqlitestore/timeline_refs.h"

namespace vox::sqlitestore {

namespace {

// The envelope log; the rowid is the log sequence number. sender is the
// event's author, so that the database filters by author without decryption;
// rejected marks a foreign event refused for good, which is no longer history.
// Ids are drawn by senders, so a row is named by its chat and id together:
// what one chat holds under an id keeps nothing of another chat out. Older
// files keyed it by id alone (rekeyEnvelopeLog).
#define VOX_RAW_ENVELOPES_LAYOUT                \
  "(\n"                                         \
  "  envelope_id TEXT NOT NULL,\n"              \
  "  chat_id TEXT NOT NULL,\n"                  \
  "  ts INTEGER NOT NULL,\n"                    \
  "  envelope TEXT NOT NULL,\n"                 \
  "  origin TEXT NOT NULL DEFAULT 'recv',\n"    \
  "  event_type TEXT NOT NULL DEFAULT '',\n"    \
  "  sender TEXT NOT NULL DEFAULT '',\n"        \
  "  delivered INTEGER NOT NULL DEFAULT 0,\n"   \
  "  rejected INTEGER NOT NULL DEFAULT 0,\n"    \
  "  reject_reason TEXT NOT NULL DEFAULT '',\n" \
  "  PRIMARY KEY (chat_id, envelope_id)\n"      \
  ")"
#define VOX_RAW_ENVELOPES_COLUMNS                                                         \
  "envelope_id, chat_id, ts, envelope, origin, event_type, sender, delivered, rejected, " \
  "reject_reason"
#define VOX_RAW_ENVELOPES_CHAT_INDEX \
  "CREATE INDEX IF NOT EXISTS idx_raw_envelopes_chat ON raw_envelopes(chat_id, ts)"

// Received envelopes waiting to be opened or checked. Named, like the log's
// rows, by chat and id together: a member's held envelope under the id of
// another chat's envelope keeps nothing of that chat out. Older files keyed
// it by id alone (rekeyQuarantine).
#define VOX_QUARANTINE_LAYOUT                    \
  "(\n"                                          \
  "  envelope_id TEXT NOT NULL,\n"               \
  "  chat_id TEXT NOT NULL,\n"                   \
  "  ts INTEGER NOT NULL DEFAULT 0,\n"           \
  "  envelope TEXT NOT NULL,\n"                  \
  "  event_type TEXT NOT NULL DEFAULT '',\n"     \
  "  sender_did TEXT NOT NULL DEFAULT '',\n"     \
  "  reason TEXT NOT NULL,\n"                    \
  "  received_at INTEGER NOT NULL,\n"            \
  "  attempts INTEGER NOT NULL DEFAULT 0,\n"     \
  "  last_tried_at INTEGER NOT NULL DEFAULT 0,\n" \
  "  PRIMARY KEY (chat_id, envelope_id)\n"       \
  ")"
#define VOX_QUARANTINE_COLUMNS_ALL                                                      \
  "envelope_id, chat_id, ts, envelope, event_type, sender_did, reason, received_at, " \
  "attempts, last_tried_at"
#define VOX_QUARANTINE_INDEXES                                                         \
  "CREATE INDEX IF NOT EXISTS idx_quarantine_chat ON quarantine(chat_id, ts);\n"      \
  "CREATE INDEX IF NOT EXISTS idx_quarantine_age ON quarantine(received_at)"

// Every statement creates only what is missing. Columns added later are not
// in these CREATE statements: the migration adds them (kColumns), so they
// come after the others, in the order of kColumns.
constexpr const char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS chat_keys (
  id TEXT PRIMARY KEY,
  chat_id TEXT NOT NULL,
  key_type TEXT NOT NULL,
  jwk TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chat_keys_chat ON chat_keys(chat_id, key_type, version DESC);

-- invite_token is the "it" of the invite link, attached to the node's own join event.
CREATE TABLE IF NOT EXISTS chats (
  chat_id TEXT PRIMARY KEY,
  is_owner INTEGER NOT NULL DEFAULT 0,
  joined_at INTEGER NOT NULL,
  invite_token TEXT,
  inviter_did TEXT
);

CREATE TABLE IF NOT EXISTS introductions (
  chat_id TEXT NOT NULL,
  did TEXT NOT NULL,
  hot_pub TEXT NOT NULL,
  name TEXT NOT NULL,
  introduced_at INTEGER NOT NULL,
  is_active INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (chat_id, did)
);

CREATE TABLE IF NOT EXISTS config (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

-- Accepted sends that cannot be sealed yet because a closed chat's roster has
-- not arrived; the intent survives a restart.
CREATE TABLE IF NOT EXISTS pending_sends (
  id TEXT PRIMARY KEY,
  chat_id TEXT NOT NULL,
  text TEXT NOT NULL,
  payload TEXT NOT NULL,
  pressed_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_pending_sends_chat ON pending_sends(chat_id, pressed_at);

CREATE TABLE IF NOT EXISTS membership_events (
  chat_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  ts INTEGER NOT NULL,
  type TEXT NOT NULL,
  sender TEXT NOT NULL,
  subject TEXT NOT NULL,
  inviter_did TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (chat_id, event_id)
);
CREATE INDEX IF NOT EXISTS idx_membership_events_chat ON membership_events(chat_id, ts);
-- One DID's seat is judged from the events it sent, those about it and the
-- genesis, without reading the chat's whole journal.
CREATE INDEX IF NOT EXISTS idx_membership_events_sender ON membership_events(chat_id, sender);
CREATE INDEX IF NOT EXISTS idx_membership_events_subject ON membership_events(chat_id, subject);
CREATE INDEX IF NOT EXISTS idx_membership_events_genesis ON membership_events(chat_id)
  WHERE type = 'G';

-- The envelope log (VOX_RAW_ENVELOPES_LAYOUT).
CREATE TABLE IF NOT EXISTS raw_envelopes )sql" VOX_RAW_ENVELOPES_LAYOUT R"sql(;
)sql" VOX_RAW_ENVELOPES_CHAT_INDEX R"sql(;

-- The quarantine (VOX_QUARANTINE_LAYOUT).
CREATE TABLE IF NOT EXISTS quarantine )sql" VOX_QUARANTINE_LAYOUT R"sql(;
)sql" VOX_QUARANTINE_INDEXES R"sql(;

-- Chunk bytes kept inside the database; hash is the SHA-256 hex of the
-- encrypted bytes.
CREATE TABLE IF NOT EXISTS blob_chunks (
  hash TEXT PRIMARY KEY,
  data BLOB NOT NULL,
  stored_at INTEGER NOT NULL
);

-- One row per source file of chunks served in place: path and witness are
-- stored once per file, so a changed modification time is one row to update.
CREATE TABLE IF NOT EXISTS chunk_sources (
  file_id TEXT PRIMARY KEY,
  chat_id TEXT NOT NULL,
  source TEXT NOT NULL,
  link_id TEXT NOT NULL,
  src_size INTEGER NOT NULL,
  src_mod_ms INTEGER NOT NULL,
  chunk_size INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chunk_sources_link ON chunk_sources(link_id);
CREATE INDEX IF NOT EXISTS idx_chunk_sources_chat ON chunk_sources(chat_id);

-- Rules, totals and rejections are JSON whose form belongs to folder sync.
CREATE TABLE IF NOT EXISTS folder_links (
  id TEXT PRIMARY KEY,
  chat_id TEXT NOT NULL,
  path TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  direction TEXT NOT NULL DEFAULT 'both',
  rules_to_chat TEXT NOT NULL DEFAULT '',
  rules_to_folder TEXT NOT NULL DEFAULT '',
  serve_mode TEXT NOT NULL DEFAULT 'copy',
  serve_refusal TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  last_run_at INTEGER NOT NULL DEFAULT 0,
  totals TEXT NOT NULL DEFAULT '',
  rejections TEXT NOT NULL DEFAULT ''
);
-- key is name, size and time; hash is of the content.
CREATE TABLE IF NOT EXISTS folder_seen (
  link_id TEXT NOT NULL,
  key TEXT NOT NULL,
  hash TEXT NOT NULL,
  PRIMARY KEY (link_id, key)
);

-- No chunk bytes: a chunk is recomputed from its plaintext range, and its name
-- equals the one already announced. Key and base vector stay in files,
-- path and witness in chunk_sources.
CREATE TABLE IF NOT EXISTS chunk_places (
  hash TEXT PRIMARY KEY,
  file_id TEXT NOT NULL,
  chunk_index INTEGER NOT NULL,
  plain_off INTEGER NOT NULL,
  plain_len INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chunk_places_file ON chunk_places(file_id);

CREATE TABLE IF NOT EXISTS files (
  file_id TEXT PRIMARY KEY,
  chat_id TEXT NOT NULL,
  message_id TEXT,
  name TEXT NOT NULL,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  ek TEXT NOT NULL,
  iv TEXT NOT NULL,
  hash TEXT NOT NULL,
  chunks TEXT NOT NULL,
  chunk_size INTEGER NOT NULL,
  downloaded INTEGER NOT NULL DEFAULT 0,
  ts INTEGER NOT NULL,
  width INTEGER,
  height INTEGER,
  duration INTEGER,
  waveform TEXT,
  thumb_id TEXT,
  performer TEXT,
  title TEXT
);
CREATE INDEX IF NOT EXISTS idx_files_chat ON files(chat_id, ts);

-- The materialised chat-list row: computing it means decrypting the chat's
-- whole timeline, so it is kept rather than computed for every snapshot.
CREATE TABLE IF NOT EXISTS chat_state (
  chat_id TEXT PRIMARY KEY,
  last_ts INTEGER NOT NULL DEFAULT 0,
  last_text TEXT NOT NULL DEFAULT '',
  last_author TEXT NOT NULL DEFAULT '',
  last_item TEXT NOT NULL DEFAULT '',
  unread INTEGER NOT NULL DEFAULT 0,
  read_at INTEGER NOT NULL DEFAULT 0,
  receipt_read INTEGER NOT NULL DEFAULT 0,
  m_envelopes INTEGER NOT NULL DEFAULT 0,
  m_last_ts INTEGER NOT NULL DEFAULT 0,
  m_rejected INTEGER NOT NULL DEFAULT 0,
  m_membership INTEGER NOT NULL DEFAULT 0,
  m_keys INTEGER NOT NULL DEFAULT 0,
  m_timeline_rows INTEGER NOT NULL DEFAULT 0,
  unread_from INTEGER NOT NULL DEFAULT 0
);
-- The node's local participation state, part of no protocol.
CREATE TABLE IF NOT EXISTS chat_participation (
  chat_id TEXT PRIMARY KEY,
  state TEXT NOT NULL,
  since INTEGER NOT NULL DEFAULT 0,
  left_at INTEGER NOT NULL DEFAULT 0
);

-- The winners per chunk and SC. Ids are chosen by their senders, so a row
-- is named by its chat and id together: an id taken in one chat says
-- nothing about another. Older files keyed them by id alone
-- (rekeyCollectionTables).
CREATE TABLE IF NOT EXISTS collection_records (
  id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  owner TEXT NOT NULL,
  name TEXT NOT NULL,
  rkey TEXT NOT NULL,
  chunk INTEGER NOT NULL,
  ts INTEGER NOT NULL,
  author TEXT NOT NULL,
  envelope TEXT NOT NULL,
  PRIMARY KEY (chat_id, id)
);

-- Records superseded in their chunk, kept aside a while: never served;
-- read back only when what superseded them is refused later.
CREATE TABLE IF NOT EXISTS collection_set_aside (
  id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  owner TEXT NOT NULL,
  name TEXT NOT NULL,
  rkey TEXT NOT NULL,
  chunk INTEGER NOT NULL,
  ts INTEGER NOT NULL,
  author TEXT NOT NULL,
  envelope TEXT NOT NULL,
  PRIMARY KEY (chat_id, id)
);
CREATE INDEX IF NOT EXISTS idx_collection_set_aside_key
  ON collection_set_aside(chat_id, owner, name, rkey, ts, id);

CREATE TABLE IF NOT EXISTS collection_declarations (
  id TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  owner TEXT NOT NULL,
  name TEXT NOT NULL,
  declaration TEXT NOT NULL,
  PRIMARY KEY (chat_id, id)
);

CREATE TABLE IF NOT EXISTS collection_values (
  chat_id TEXT NOT NULL,
  owner TEXT NOT NULL,
  name TEXT NOT NULL,
  vkey TEXT NOT NULL,
  pointer TEXT NOT NULL,
  state TEXT NOT NULL,
  ts INTEGER NOT NULL,
  author TEXT NOT NULL,
  record_id TEXT NOT NULL,
  PRIMARY KEY (chat_id, owner, name, vkey)
);

-- The journal fingerprint of each chat, kept by triggers: the journal is
-- written on many paths, and none can forget them. The store's own inserts
-- of log and timeline rows count them once per chat and transaction
-- instead, their insert triggers standing aside meanwhile
-- (kCountedInsertTriggers). The triggers on the envelope log come with the
-- migration (kLogMarkTriggers), since they keep columns added since the
-- first layout.
CREATE TABLE IF NOT EXISTS chat_marks (
  chat_id TEXT PRIMARY KEY,
  envelopes INTEGER NOT NULL DEFAULT 0,
  last_ts INTEGER NOT NULL DEFAULT 0,
  rejected INTEGER NOT NULL DEFAULT 0,
  membership INTEGER NOT NULL DEFAULT 0,
  keys INTEGER NOT NULL DEFAULT 0,
  timeline_rows INTEGER NOT NULL DEFAULT 0
);

CREATE TRIGGER IF NOT EXISTS trg_chat_marks_membership_insert AFTER INSERT ON membership_events
BEGIN
  INSERT INTO chat_marks (chat_id, membership) VALUES (NEW.chat_id, 1)
  ON CONFLICT(chat_id) DO UPDATE SET membership = membership + 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_chat_marks_membership_delete AFTER DELETE ON membership_events
BEGIN
  UPDATE chat_marks SET membership = membership - 1 WHERE chat_id = OLD.chat_id;
END;

CREATE TRIGGER IF NOT EXISTS trg_chat_marks_key_insert AFTER INSERT ON chat_keys
BEGIN
  INSERT INTO chat_marks (chat_id, keys) VALUES (NEW.chat_id, 1)
  ON CONFLICT(chat_id) DO UPDATE SET keys = keys + 1;
END;

CREATE TRIGGER IF NOT EXISTS trg_chat_marks_key_delete AFTER DELETE ON chat_keys
BEGIN
  UPDATE chat_marks SET keys = keys - 1 WHERE chat_id = OLD.chat_id;
END;

-- The timeline projection. Only the selection and ordering fields lie open;
-- payload holds the parsed event, sealed under a seal key. in_timeline 0 marks
-- reactions and receipts, which take no window places; blind marks a payload
-- that did not open; relayed_at (µs) stays 0 until a relay confirms.
CREATE TABLE IF NOT EXISTS timeline_events (
  chat_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  pos INTEGER NOT NULL,
  ts INTEGER NOT NULL,
  type TEXT NOT NULL,
  sender TEXT NOT NULL,
  target TEXT NOT NULL DEFAULT '',
  refs TEXT NOT NULL DEFAULT '',
  in_timeline INTEGER NOT NULL DEFAULT 1,
  blind INTEGER NOT NULL DEFAULT 0,
  relayed_at INTEGER NOT NULL DEFAULT 0,
  payload TEXT NOT NULL,
  PRIMARY KEY (chat_id, event_id)
);
-- Column orders let the hot queries be answered from the index alone: type and
-- sender at the end of _pos serve the unread count, type at the end of
-- _target the deleted-message test, target at the end of _type the
-- subtraction of deleted messages.
CREATE INDEX IF NOT EXISTS idx_timeline_events_pos ON timeline_events(chat_id, in_timeline, pos, event_id, type, sender);
CREATE INDEX IF NOT EXISTS idx_timeline_events_target ON timeline_events(chat_id, target, type)
  WHERE target <> '';

-- The search term index; term is a keyed fingerprint of a word or of a word's
-- first 2 to 4 characters, never the word.
CREATE TABLE IF NOT EXISTS timeline_terms (
  chat_id TEXT NOT NULL,
  term TEXT NOT NULL,
  unit_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  pos INTEGER NOT NULL,
  PRIMARY KEY (chat_id, term, unit_id, event_id)
);
CREATE INDEX IF NOT EXISTS idx_timeline_terms_lookup ON timeline_terms(chat_id, term, pos DESC, unit_id);
CREATE INDEX IF NOT EXISTS idx_timeline_terms_event ON timeline_terms(chat_id, event_id);
CREATE INDEX IF NOT EXISTS idx_timeline_terms_unit ON timeline_terms(chat_id, unit_id);

CREATE INDEX IF NOT EXISTS idx_timeline_events_type ON timeline_events(chat_id, type, target)
  WHERE )sql" VOX_TYPE_INDEXED_ROWS R"sql(;

CREATE TABLE IF NOT EXISTS receipts (
  chat_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  reader TEXT NOT NULL,
  read_at INTEGER NOT NULL,
  event_id TEXT NOT NULL,
  PRIMARY KEY (chat_id, message_id, reader)
);

CREATE TRIGGER IF NOT EXISTS trg_chat_marks_timeline_delete AFTER DELETE ON timeline_events
BEGIN
  UPDATE chat_marks SET timeline_rows = timeline_rows - 1 WHERE chat_id = OLD.chat_id;
END;
)sql";

// The file ids a row lists, one row each, so that the messages listing a
// file are found through an index instead of a scan of the chat's rows.
// Kept in step with timeline_events.refs inside the writes of the row
// itself: the triggers drop a row's ids when the row goes (retention, a
// dropped projection, a removed chat) or its refs are written again, and
// PutTimelineEvent writes the new ones.
constexpr const char* kRefsSchema = R"sql(
CREATE TABLE IF NOT EXISTS timeline_refs (
  chat_id TEXT NOT NULL,
  ref_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  PRIMARY KEY (chat_id, ref_id, event_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_timeline_refs_event ON timeline_refs(chat_id, event_id);

CREATE TRIGGER IF NOT EXISTS trg_timeline_refs_delete AFTER DELETE ON timeline_events
WHEN OLD.refs <> ''
BEGIN
  DELETE FROM timeline_refs WHERE chat_id = OLD.chat_id AND event_id = OLD.event_id;
END;

CREATE TRIGGER IF NOT EXISTS trg_timeline_refs_update AFTER UPDATE OF refs ON timeline_events
WHEN OLD.refs <> ''
BEGIN
  DELETE FROM timeline_refs WHERE chat_id = OLD.chat_id AND event_id = OLD.event_id;
END;
)sql";

// The triggers that keep a chat's marks of its envelope log: the journal
// fingerprint (envelopes, last_ts, rejected) and the history mark (history,
// history_ts: the rows read and not rejected, and the newest of their
// times), which every history announce and ask compares and which a count
// over the chat's rows gave before. Made after the columns they keep exist;
// the triggers of older files, which kept the fingerprint alone, go.
#define VOX_IN_HISTORY(row) \
  "(COALESCE(" row ".event_type, '') <> '' AND COALESCE(" row ".rejected, 0) = 0)"
// The newest history time of a chat after a row left it: down the chat
// index from its newest row to the first one still in history.
#define VOX_NEWEST_HISTORY_TS(row)                                              \
  "COALESCE((SELECT ts FROM raw_envelopes WHERE chat_id = " row ".chat_id"      \
  " AND COALESCE(event_type, '') <> '' AND COALESCE(rejected, 0) = 0"           \
  " ORDER BY ts DESC LIMIT 1), 0)"

constexpr const char* kLogMarkTriggers =
    "DROP TRIGGER IF EXISTS trg_chat_marks_envelope_insert;\n"
    "DROP TRIGGER IF EXISTS trg_chat_marks_envelope_rejected;\n"
    "DROP TRIGGER IF EXISTS trg_chat_marks_envelope_delete;\n"
    // A repeated write fills in the type of a row logged unread, and a
    // rejection or its undoing moves a row out of history or back.
    "CREATE TRIGGER IF NOT EXISTS trg_chat_marks_log_update AFTER UPDATE OF event_type, rejected\n"
    "ON raw_envelopes\n"
    "WHEN COALESCE(OLD.rejected, 0) <> COALESCE(NEW.rejected, 0)\n"
    "  OR " VOX_IN_HISTORY("OLD") " <> " VOX_IN_HISTORY("NEW") "\n"
    "BEGIN\n"
    "  UPDATE chat_marks SET\n"
    "    rejected = rejected + COALESCE(NEW.rejected, 0) - COALESCE(OLD.rejected, 0),\n"
    "    history = history + " VOX_IN_HISTORY("NEW") " - " VOX_IN_HISTORY("OLD") ",\n"
    "    history_ts = CASE\n"
    "      WHEN " VOX_IN_HISTORY("NEW") " >= " VOX_IN_HISTORY("OLD") " THEN MAX(history_ts,"
    " CASE WHEN " VOX_IN_HISTORY("NEW") " THEN NEW.ts ELSE 0 END)\n"
    "      ELSE " VOX_NEWEST_HISTORY_TS("NEW") " END\n"
    "  WHERE chat_id = NEW.chat_id;\n"
    "END;\n"
    // The newest times after a delete are read again: deletes are rare, and
    // a wrong maximum would stay forever.
    "CREATE TRIGGER IF NOT EXISTS trg_chat_marks_log_delete AFTER DELETE ON raw_envelopes\n"
    "BEGIN\n"
    "  UPDATE chat_marks SET\n"
    "    envelopes = envelopes - 1,\n"
    "    rejected = rejected - COALESCE(OLD.rejected, 0),\n"
    "    last_ts = COALESCE((SELECT MAX(ts) FROM raw_envelopes WHERE chat_id = OLD.chat_id), 0),\n"
    "    history = history - " VOX_IN_HISTORY("OLD") ",\n"
    "    history_ts = CASE WHEN " VOX_IN_HISTORY("OLD") " THEN " VOX_NEWEST_HISTORY_TS("OLD")
    " ELSE history_ts END\n"
    "  WHERE chat_id = OLD.chat_id;\n"
    "END;\n";

// The days of each chat's history (UTC days since the epoch), each with
// the count of changes to its history rows (gen), kept by triggers on the
// log like its marks: a history reader keeps a summary of each day with the
// gen it saw (history_day_summaries), and reads again only the days whose
// gen moved, so that an announce or an ask does not read the whole log.
// The summaries have a table of their own, so that a gen moving on every
// logged envelope never rewrites one.
#define VOX_DAY_OF(row) \
  "((" row ".ts - CASE WHEN " row ".ts < 0 THEN 86399999999 ELSE 0 END) / 86400000000)"

constexpr const char* kHistoryDays =
    "CREATE TABLE IF NOT EXISTS history_days (\n"
    "  chat_id TEXT NOT NULL,\n"
    "  day INTEGER NOT NULL,\n"
    "  gen INTEGER NOT NULL DEFAULT 1,\n"
    "  PRIMARY KEY (chat_id, day)\n"
    ") WITHOUT ROWID;\n"
    "CREATE TABLE IF NOT EXISTS history_day_summaries (\n"
    "  chat_id TEXT NOT NULL,\n"
    "  day INTEGER NOT NULL,\n"
    "  gen INTEGER NOT NULL,\n"
    "  summary TEXT NOT NULL,\n"
    "  PRIMARY KEY (chat_id, day)\n"
    ");\n"
    // A row read late or retyped, rejected or taken back.
    "CREATE TRIGGER IF NOT EXISTS trg_history_days_update AFTER UPDATE OF event_type, rejected\n"
    "ON raw_envelopes\n"
    "WHEN " VOX_IN_HISTORY("OLD") " <> " VOX_IN_HISTORY("NEW") "\n"
    "  OR (" VOX_IN_HISTORY("NEW") " AND OLD.event_type IS NOT NEW.event_type)\n"
    "BEGIN\n"
    "  INSERT INTO history_days (chat_id, day) VALUES (NEW.chat_id, " VOX_DAY_OF("NEW") ")\n"
    "  ON CONFLICT(chat_id, day) DO UPDATE SET gen = gen + 1;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS trg_history_days_delete AFTER DELETE ON raw_envelopes\n"
    "WHEN " VOX_IN_HISTORY("OLD") "\n"
    "BEGIN\n"
    "  UPDATE history_days SET gen = gen + 1\n"
    "  WHERE chat_id = OLD.chat_id AND day = " VOX_DAY_OF("OLD") ";\n"
    "END;\n";

// The insert triggers of the marks and the history days. The store's own
// inserts count their rows once per chat and transaction instead
// (PendingMarks): while its transaction holds the row of marks_deferred,
// these stand aside. Any other writer (an earlier release opening the
// file, rows written straight into the tables) is counted row by row as
// before. Made again at every open, so that a file whose earlier release
// made them unconditional gets these.
constexpr const char* kCountedInsertTriggers =
    "CREATE TABLE IF NOT EXISTS marks_deferred (one INTEGER PRIMARY KEY);\n"
    "DELETE FROM marks_deferred;\n"
    "DROP TRIGGER IF EXISTS trg_chat_marks_log_insert;\n"
    "CREATE TRIGGER trg_chat_marks_log_insert AFTER INSERT ON raw_envelopes\n"
    "WHEN NOT EXISTS (SELECT 1 FROM marks_deferred)\n"
    "BEGIN\n"
    "  INSERT INTO chat_marks (chat_id, envelopes, last_ts, rejected, history, history_ts)\n"
    "  VALUES (NEW.chat_id, 1, NEW.ts, COALESCE(NEW.rejected, 0),\n"
    "          " VOX_IN_HISTORY("NEW") ", CASE WHEN " VOX_IN_HISTORY("NEW") " THEN NEW.ts ELSE 0 END)\n"
    "  ON CONFLICT(chat_id) DO UPDATE SET\n"
    "    envelopes = envelopes + 1,\n"
    "    last_ts = MAX(last_ts, NEW.ts),\n"
    "    rejected = rejected + COALESCE(NEW.rejected, 0),\n"
    "    history = history + " VOX_IN_HISTORY("NEW") ",\n"
    "    history_ts = CASE WHEN " VOX_IN_HISTORY("NEW") " THEN MAX(history_ts, NEW.ts)"
    " ELSE history_ts END;\n"
    "END;\n"
    "DROP TRIGGER IF EXISTS trg_history_days_insert;\n"
    "CREATE TRIGGER trg_history_days_insert AFTER INSERT ON raw_envelopes\n"
    "WHEN " VOX_IN_HISTORY("NEW") " AND NOT EXISTS (SELECT 1 FROM marks_deferred)\n"
    "BEGIN\n"
    "  INSERT INTO history_days (chat_id, day) VALUES (NEW.chat_id, " VOX_DAY_OF("NEW") ")\n"
    "  ON CONFLICT(chat_id, day) DO UPDATE SET gen = gen + 1;\n"
    "END;\n"
    "DROP TRIGGER IF EXISTS trg_chat_marks_timeline_insert;\n"
    "CREATE TRIGGER trg_chat_marks_timeline_insert AFTER INSERT ON timeline_events\n"
    "WHEN NOT EXISTS (SELECT 1 FROM marks_deferred)\n"
    "BEGIN\n"
    "  INSERT INTO chat_marks (chat_id, timeline_rows) VALUES (NEW.chat_id, 1)\n"
    "  ON CONFLICT(chat_id) DO UPDATE SET timeline_rows = timeline_rows + 1;\n"
    "END;\n";

// The days of a log written before history_days existed, each stale.
constexpr const char* kHistoryDaysFill =
    "INSERT OR IGNORE INTO history_days (chat_id, day) "
    "SELECT chat_id, " VOX_DAY_OF("raw_envelopes") " FROM raw_envelopes "
    "WHERE " VOX_IN_HISTORY("raw_envelopes") " GROUP BY 1, 2";

struct IndexRecheck {
  const char* name;
  const char* statement;
};

constexpr IndexRecheck kIndexRechecks[] = {
    {"idx_timeline_events_pos",
     "CREATE INDEX idx_timeline_events_pos ON timeline_events(chat_id, in_timeline, pos, "
     "event_id, type, sender)"},
    {"idx_timeline_events_target",
     "CREATE INDEX idx_timeline_events_target ON timeline_events(chat_id, target, type) "
     "WHERE target <> ''"},
    {"idx_timeline_events_type",
     "CREATE INDEX idx_timeline_events_type ON timeline_events(chat_id, type, target) "
     "WHERE " VOX_TYPE_INDEXED_ROWS},
};

struct ColumnRow {
  const char* table;
  const char* column;
  const char* declaration;
};

constexpr ColumnRow kColumns[] = {
    {"timeline_events", "relayed_at", "INTEGER NOT NULL DEFAULT 0"},
    {"timeline_events", "blind", "INTEGER NOT NULL DEFAULT 0"},
    {"raw_envelopes", "origin", "TEXT NOT NULL DEFAULT 'recv'"},
    {"raw_envelopes", "event_type", "TEXT NOT NULL DEFAULT ''"},
    {"raw_envelopes", "sender", "TEXT NOT NULL DEFAULT ''"},
    {"raw_envelopes", "delivered", "INTEGER NOT NULL DEFAULT 0"},
    {"raw_envelopes", "rejected", "INTEGER NOT NULL DEFAULT 0"},
    {"raw_envelopes", "reject_reason", "TEXT NOT NULL DEFAULT ''"},
    {"introductions", "inviter_did", "TEXT NOT NULL DEFAULT ''"},
    {"introductions", "roles", "TEXT NOT NULL DEFAULT ''"},
    {"introductions", "left_at", "INTEGER NOT NULL DEFAULT 0"},
    {"introductions", "left_reason", "TEXT NOT NULL DEFAULT ''"},
    {"introductions", "muted_until", "INTEGER NOT NULL DEFAULT 0"},
    {"introductions", "lang", "TEXT NOT NULL DEFAULT ''"},
    {"introductions", "image", "TEXT NOT NULL DEFAULT ''"},
    {"introductions", "image_file", "TEXT NOT NULL DEFAULT ''"},
    {"introductions", "mailbox", "TEXT NOT NULL DEFAULT ''"},
    {"introductions", "removed_by", "TEXT NOT NULL DEFAULT ''"},
    {"chats", "encryption_mode", "TEXT NOT NULL DEFAULT ''"},
    {"chats", "read_at", "INTEGER NOT NULL DEFAULT 0"},
    {"chats", "pinned", "INTEGER NOT NULL DEFAULT 0"},
    {"files", "role", "TEXT NOT NULL DEFAULT ''"},
    {"files", "cover_of", "TEXT NOT NULL DEFAULT ''"},
    {"files", "cover_id", "TEXT NOT NULL DEFAULT ''"},
    {"files", "info", "TEXT NOT NULL DEFAULT ''"},
    {"files", "sender_did", "TEXT NOT NULL DEFAULT ''"},
    {"files", "deleted", "INTEGER NOT NULL DEFAULT 0"},
    {"files", "deleted_at", "INTEGER NOT NULL DEFAULT 0"},
    {"membership_events", "bound", "INTEGER NOT NULL DEFAULT 0"},
    {"chat_participation", "left_at", "INTEGER NOT NULL DEFAULT 0"},
    {"membership_events", "role", "TEXT NOT NULL DEFAULT ''"},
    {"chat_state", "receipt_read", "INTEGER NOT NULL DEFAULT 0"},
    {"chat_state", "last_item", "TEXT NOT NULL DEFAULT ''"},
    {"chat_state", "sealed", "INTEGER NOT NULL DEFAULT 0"},
    {"chat_state", "unread_from", "INTEGER NOT NULL DEFAULT 0"},
    {"chat_state", "m_timeline_rows", "INTEGER NOT NULL DEFAULT 0"},
    {"chat_marks", "timeline_rows", "INTEGER NOT NULL DEFAULT 0"},
    {"files", "announced_ts", "INTEGER NOT NULL DEFAULT 0"},
    {"collection_records", "vrank", "TEXT NOT NULL DEFAULT ''"},
    {"files", "broken", "INTEGER NOT NULL DEFAULT 0"},
    {"chat_marks", "history", "INTEGER NOT NULL DEFAULT 0"},
    {"chat_marks", "history_ts", "INTEGER NOT NULL DEFAULT 0"},
};

// Columns whose arrival makes every stored chat state stale.
bool ResetsChatState(std::string_view column) {
  return column == "receipt_read" || column == "last_item" || column == "sealed" ||
         column == "unread_from" || column == "m_timeline_rows";
}

}  // namespace

bool sameIndexDDL(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) {
    std::string t(s);
    static constexpr std::string_view kIfNotExists = "IF NOT EXISTS ";
    for (size_t p; (p = t.find(kIfNotExists)) != std::string::npos;) t.erase(p, kIfNotExists.size());
    std::string out;
    bool space = false;
    for (char c : t) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        space = true;
        continue;
      }
      if (space && !out.empty()) out += ' ';
      space = false;
      out += c;
    }
    std::string res;
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] == ',' && i + 1 < out.size() && out[i + 1] == ' ') {
        res += ',';
        ++i;
        continue;
      }
      res += out[i];
    }
    return res;
  };
  return norm(a) == norm(b);
}

Result<bool> Store::tableExists(const std::string& table) {
  auto exists = [&]() -> Result<bool> {
    VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
    VOX_ASSIGN_OR_RETURN(
        Rows r, c.QueryRow("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?)",
                            {table}));
    return r.Int(0) != 0;
  };
  auto res = exists();
  if (!res.ok()) return Errorf("sqlitestore: есть ли таблица %s: %w", table, res.error());
  return res;
}

Error Store::ensureIndex(const std::string& name, const std::string& statement) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  std::string stored;
  {
    VOX_ASSIGN_OR_RETURN(
        Rows r, c.QueryRow("SELECT COALESCE(sql, '') FROM sqlite_master WHERE type = 'index' AND name = ?",
                            {name}));
    if (!r.found()) return c->ExecScript(statement);
    stored = r.Text(0);
  }
  if (sameIndexDDL(stored, statement)) return {};
  // The name is one of the constant index names above, never outside text.
  VOX_RETURN_IF_ERROR(c->ExecScript("DROP INDEX " + name));
  return c->ExecScript(statement);
}

Result<bool> Store::ensureColumn(const std::string& table, const std::string& column,
                                 const std::string& declaration) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
  {
    VOX_ASSIGN_OR_RETURN(Rows r, c.Query("SELECT name FROM pragma_table_info(?)", {table}));
    while (true) {
      VOX_ASSIGN_OR_RETURN(bool more, r.Next());
      if (!more) break;
      if (r.Text(0) == column) return false;
    }
  }
  // Table, column and declaration are constants of the migration.
  VOX_RETURN_IF_ERROR(
      c->ExecScript(Sprintf("ALTER TABLE %s ADD COLUMN %s %s", table, column, declaration)));
  return true;
}

namespace {

Error ensureTimelineRefs(Store& s) {
  VOX_ASSIGN_OR_RETURN(bool existed, s.tableExists("timeline_refs"));
  VOX_ASSIGN_OR_RETURN(ConnRef c, s.conn());
  if (existed) {
    if (Error err = c->ExecScript(kRefsSchema)) return Errorf("sqlitestore: ссылки строк ленты: %w", err);
    return {};
  }
  Tx tx(*c);
  if (Error err = tx.Begin()) return Errorf("sqlitestore: ссылки строк ленты: %w", err);
  if (Error err = c->ExecScript(kRefsSchema)) return Errorf("sqlitestore: ссылки строк ленты: %w", err);
  struct listed {
    std::string chat, event, refs;
  };
  std::vector<listed> rows;
  {
    VOX_ASSIGN_OR_RETURN(
        Rows r, c.Query("SELECT chat_id, event_id, refs FROM timeline_events WHERE refs <> ''"));
    for (;;) {
      VOX_ASSIGN_OR_RETURN(bool more, r.Next());
      if (!more) break;
      rows.push_back({r.Text(0), r.Text(1), r.Text(2)});
    }
  }
  for (const auto& row : rows) {
    if (Error err = putTimelineRefs(*c, row.chat, row.event, splitTimelineRefs(row.refs))) {
      return Errorf("sqlitestore: ссылки строк ленты: %w", err);
    }
  }
  if (Error err = tx.Commit()) return Errorf("sqlitestore: ссылки строк ленты: %w", err);
  return {};
}

// Whether a table's primary key begins with chat_id.
Result<bool> keyedByChat(Conn& c, const char* table) {
  VOX_ASSIGN_OR_RETURN(Rows r,
                       c.QueryRow("SELECT pk FROM pragma_table_info(?) WHERE name = 'chat_id'",
                                  {std::string(table)}));
  return r.found() && r.Int(0) == 1;
}

// Collection rows of older files were keyed by id alone, so a sender that
// reused an id of another chat or member wrote over that row. Each table is
// copied whole into the (chat_id, id) layout in one transaction; ids were
// unique across chats before, so every row fits. A current file is left
// as it is.
constexpr struct {
  const char* table;
  const char* create;
  const char* columns;
} kRekeyed[] = {
    {"collection_records",
     "CREATE TABLE collection_records_rekeyed (id TEXT NOT NULL, chat_id TEXT NOT NULL, "
     "owner TEXT NOT NULL, name TEXT NOT NULL, rkey TEXT NOT NULL, chunk INTEGER NOT NULL, "
     "ts INTEGER NOT NULL, author TEXT NOT NULL, envelope TEXT NOT NULL, "
     "PRIMARY KEY (chat_id, id))",
     "id, chat_id, owner, name, rkey, chunk, ts, author, envelope"},
    {"collection_declarations",
     "CREATE TABLE collection_declarations_rekeyed (id TEXT NOT NULL, chat_id TEXT NOT NULL, "
     "owner TEXT NOT NULL, name TEXT NOT NULL, declaration TEXT NOT NULL, "
     "PRIMARY KEY (chat_id, id))",
     "id, chat_id, owner, name, declaration"},
};

// The lookups an apply makes: the records of one key, and the waiting
// records of one author (counted at every pending insert); and the records
// of one chunk that history sync lists.
constexpr const char kCollectionIndexes[] = R"sql(
DROP INDEX IF EXISTS idx_collection_records_coll;
DROP INDEX IF EXISTS idx_collection_declarations_chat;
CREATE INDEX IF NOT EXISTS idx_collection_records_key
  ON collection_records(chat_id, owner, name, rkey);
CREATE INDEX IF NOT EXISTS idx_collection_records_chunk
  ON collection_records(chat_id, owner, name, chunk);
CREATE INDEX IF NOT EXISTS idx_collection_records_waiting
  ON collection_records(chat_id, author, ts, id) WHERE chunk = -1;
)sql";

// The indexes of the log over columns the migration adds (step 5a).
constexpr const char kEnvelopeSenderIndex[] =
    "CREATE INDEX idx_raw_envelopes_sender ON raw_envelopes(chat_id, sender, event_type, ts) "
    "WHERE event_type IN ('J', 'L')";
constexpr const char kEnvelopeOwnIndex[] =
    "CREATE INDEX idx_raw_envelopes_own ON raw_envelopes(chat_id, ts) WHERE origin <> 'recv'";

// The log of older files was keyed by id alone, so that an envelope of one
// chat kept another chat's under the same id out for good. The log is
// copied whole into the (chat_id, envelope_id) layout in one transaction,
// every row keeping its rowid, the log sequence number; ids were unique
// across chats before, so every row fits. The copy has no trigger on it
// yet, so the marks and the days stay as they are; the indexes and
// triggers that went with the old table are made again before the commit.
// Run once every column exists and the triggers are current. A current
// file is left as it is.
constexpr const char kRekeyEnvelopeLog[] =
    "CREATE TABLE raw_envelopes_rekeyed " VOX_RAW_ENVELOPES_LAYOUT ";\n"
    "INSERT INTO raw_envelopes_rekeyed (rowid, " VOX_RAW_ENVELOPES_COLUMNS ") "
    "SELECT rowid, " VOX_RAW_ENVELOPES_COLUMNS " FROM raw_envelopes;\n"
    "DROP TABLE raw_envelopes;\n"
    "ALTER TABLE raw_envelopes_rekeyed RENAME TO raw_envelopes;\n"
    VOX_RAW_ENVELOPES_CHAT_INDEX ";\n";

Error rekeyEnvelopeLog(Store& s) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, s.conn());
  VOX_ASSIGN_OR_RETURN(bool current, keyedByChat(*c, "raw_envelopes"));
  if (current) return {};
  Tx tx(*c);
  if (Error err = tx.Begin()) return Errorf("sqlitestore: ключ журнала конвертов: %w", err);
  for (const char* script : {kRekeyEnvelopeLog, kEnvelopeSenderIndex, kEnvelopeOwnIndex,
                             kLogMarkTriggers, kHistoryDays, kCountedInsertTriggers}) {
    if (Error err = c->ExecScript(script)) {
      return Errorf("sqlitestore: ключ журнала конвертов: %w", err);
    }
  }
  if (Error err = tx.Commit()) return Errorf("sqlitestore: ключ журнала конвертов: %w", err);
  return {};
}

// The quarantine of older files was keyed by id alone, so that a held
// envelope of one chat took the entry of another chat's under the same id,
// and that chat's envelope was refused for good. The table is copied whole
// into the (chat_id, envelope_id) layout in one transaction, every row
// keeping its rowid, the order of arrival; ids were unique across chats
// before, so every row fits. Its indexes are made again before the commit.
// A current file is left as it is.
constexpr const char kRekeyQuarantine[] =
    "CREATE TABLE quarantine_rekeyed " VOX_QUARANTINE_LAYOUT ";\n"
    "INSERT INTO quarantine_rekeyed (rowid, " VOX_QUARANTINE_COLUMNS_ALL ") "
    "SELECT rowid, " VOX_QUARANTINE_COLUMNS_ALL " FROM quarantine;\n"
    "DROP TABLE quarantine;\n"
    "ALTER TABLE quarantine_rekeyed RENAME TO quarantine;\n"
    VOX_QUARANTINE_INDEXES ";\n";

Error rekeyQuarantine(Store& s) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, s.conn());
  VOX_ASSIGN_OR_RETURN(bool current, keyedByChat(*c, "quarantine"));
  if (current) return {};
  Tx tx(*c);
  if (Error err = tx.Begin()) return Errorf("sqlitestore: ключ карантина: %w", err);
  if (Error err = c->ExecScript(kRekeyQuarantine)) {
    return Errorf("sqlitestore: ключ карантина: %w", err);
  }
  if (Error err = tx.Commit()) return Errorf("sqlitestore: ключ карантина: %w", err);
  return {};
}

Error rekeyCollectionTables(Store& s) {
  VOX_ASSIGN_OR_RETURN(ConnRef c, s.conn());
  for (const auto& t : kRekeyed) {
    VOX_ASSIGN_OR_RETURN(bool current, keyedByChat(*c, t.table));
    if (current) continue;
    Tx tx(*c);
    if (Error err = tx.Begin()) return Errorf("sqlitestore: ключ строк %s: %w", t.table, err);
    // Names and columns are the constants above, never outside text.
    const std::string rekeyed = std::string(t.table) + "_rekeyed";
    const std::string script = std::string(t.create) + ";\n" + "INSERT INTO " + rekeyed + " (" +
                               t.columns + ") SELECT " + t.columns + " FROM " + t.table + ";\n" +
                               "DROP TABLE " + t.table + ";\n" + "ALTER TABLE " + rekeyed +
                               " RENAME TO " + t.table + ";";
    if (Error err = c->ExecScript(script)) return Errorf("sqlitestore: ключ строк %s: %w", t.table, err);
    if (Error err = tx.Commit()) return Errorf("sqlitestore: ключ строк %s: %w", t.table, err);
  }
  if (Error err = c->ExecScript(kCollectionIndexes)) {
    return Errorf("sqlitestore: указатели коллекций: %w", err);
  }
  return {};
}

}  // namespace

Error Store::migrate() {
  // 1. Whether the marks table existed before this open decides how the
  //    marks are refilled.
  VOX_ASSIGN_OR_RETURN(bool marksExisted, tableExists("chat_marks"));

  // 2. The schema script.
  {
    VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
    if (Error err = c->ExecScript(kSchema)) return Errorf("sqlitestore migrate: %w", err);
  }

  // 2a. Collection rows keyed by chat and id.
  VOX_RETURN_IF_ERROR(rekeyCollectionTables(*this));

  // 3. Indexes whose column order the hot queries rely on.
  for (const IndexRecheck& ix : kIndexRechecks) {
    if (Error err = ensureIndex(ix.name, ix.statement)) {
      return Errorf("sqlitestore migrate указатель %s: %w", ix.name, err);
    }
  }

  // 4. Genesis rows always sit at position 0; a moved one makes every stored
  //    chat state stale. Looked for through the type index, which holds no
  //    message rows (the spelt-out term lets the planner take it): a scan
  //    of the whole table cost every start time in step with the history.
  {
    VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
    auto fixed = c->Exec("UPDATE timeline_events SET pos = 0 WHERE type = 'G' AND "
                         VOX_TYPE_INDEXED_ROWS " AND pos <> 0");
    if (!fixed.ok()) return Errorf("sqlitestore: ключ порядка genesis: %w", fixed.error());
    if (*fixed > 0) {
      if (Error err = c->Exec("DELETE FROM chat_state").error()) {
        return Errorf("sqlitestore: сброс состояний чатов после правки порядка: %w", err);
      }
    }
  }

  // 5. Columns added since the first layout.
  bool marksStale = false;
  for (const ColumnRow& col : kColumns) {
    auto added = ensureColumn(col.table, col.column, col.declaration);
    if (!added.ok()) return Errorf("sqlitestore migrate %s.%s: %w", col.table, col.column, added.error());
    if (!*added) continue;
    std::string_view table = col.table;
    if (table == "chat_state" && ResetsChatState(col.column)) {
      VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
      if (Error err = c->Exec("DELETE FROM chat_state").error()) {
        return Errorf("sqlitestore: сброс состояний чатов: %w", err);
      }
    } else if (table == "chat_marks") {
      // Counted once every column is there (step 6).
      marksStale = true;
    } else if (table == "raw_envelopes" && std::strcmp(col.column, "delivered") == 0) {
      VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
      if (Error err = c->Exec("UPDATE raw_envelopes SET delivered = 1 WHERE origin = 'recv'").error()) {
        return Errorf("sqlitestore backfill delivered: %w", err);
      }
    }
  }

  // 5a. Indexes over columns that step 5 may just have added: in the
  //     schema script they would fail on an older log without them. The
  //     sender index holds the membership types alone, the only ones looked
  //     up by sender: every received envelope paid a page of it before.
  if (Error err = ensureIndex("idx_raw_envelopes_sender", kEnvelopeSenderIndex)) {
    return Errorf("sqlitestore migrate указатель idx_raw_envelopes_sender: %w", err);
  }

  //     The rows this node wrote, which a resumed subscription sends
  //     again: a received envelope pays nothing for them.
  if (Error err = ensureIndex("idx_raw_envelopes_own", kEnvelopeOwnIndex)) {
    return Errorf("sqlitestore migrate указатель idx_raw_envelopes_own: %w", err);
  }
  {
    VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
    if (Error err = c->ExecScript(kLogMarkTriggers)) {
      return Errorf("sqlitestore migrate триггеры отпечатка журнала: %w", err);
    }
  }

  // 5a'. The days of the history, listed once from the log when the table
  //      is new (one transaction with its triggers, so no row is missed).
  {
    VOX_ASSIGN_OR_RETURN(bool daysExisted, tableExists("history_days"));
    VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
    Tx tx(*c);
    if (Error err = tx.Begin()) return Errorf("sqlitestore migrate дни истории: %w", err);
    if (Error err = c->ExecScript(kHistoryDays)) {
      return Errorf("sqlitestore migrate дни истории: %w", err);
    }
    if (Error err = c->ExecScript(kCountedInsertTriggers)) {
      return Errorf("sqlitestore migrate триггеры вставок: %w", err);
    }
    if (!daysExisted) {
      if (Error err = c->Exec(kHistoryDaysFill).error()) {
        return Errorf("sqlitestore migrate дни истории: %w", err);
      }
    }
    if (Error err = tx.Commit()) return Errorf("sqlitestore migrate дни истории: %w", err);
  }

  // 5a''. The log keyed by chat and id, its triggers and indexes made
  //       again with it.
  VOX_RETURN_IF_ERROR(rekeyEnvelopeLog(*this));

  //       The quarantine keyed by chat and id, as the log is.
  VOX_RETURN_IF_ERROR(rekeyQuarantine(*this));

  // 5b. The side table of file ids: made once, in one transaction with the
  //     ids of every row already stored; the rows themselves stay as they are.
  VOX_RETURN_IF_ERROR(ensureTimelineRefs(*this));

  // 5c. Older files kept timeline rows by chat and sender for the unread
  //     count, which _pos answers (a sender is only ever excluded there,
  //     never sought); every received row paid a page of it.
  {
    VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
    if (Error err = c->ExecScript("DROP INDEX IF EXISTS idx_timeline_events_unread")) {
      return Errorf("sqlitestore migrate указатель idx_timeline_events_unread: %w", err);
    }
  }
  //     Receipts were also kept by chat and message beside their primary
  //     key, which begins with the same two columns and answers every
  //     lookup alike; every receipt paid an entry of both.
  {
    VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
    if (Error err = c->ExecScript("DROP INDEX IF EXISTS idx_receipts_message")) {
      return Errorf("sqlitestore migrate указатель idx_receipts_message: %w", err);
    }
  }

  // 6. The refill of the journal marks runs only now that every column it
  //    reads and writes exists: on an older database (marks without
  //    timeline_rows, a log without rejected) it would fail on every open.
  VOX_RETURN_IF_ERROR(refillJournalMarks(marksExisted && !marksStale));

  // 7. Every known chat has a participation row.
  {
    VOX_ASSIGN_OR_RETURN(ConnRef c, conn());
    if (Error err = c->Exec("INSERT INTO chat_participation (chat_id, state, since, left_at) "
                            "SELECT chat_id, 'member', 0, 0 FROM chats "
                            "WHERE chat_id NOT IN (SELECT chat_id FROM chat_participation)")
                        .error()) {
      return Errorf("sqlitestore: записи участия известных чатов: %w", err);
    }
  }
  return {};
}

}  // namespace vox::sqlitestore
