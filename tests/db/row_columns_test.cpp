// Row decoders declared as field lists, read from real rows of a store: the column options
// (ranges, ordinals, unknown enumeration texts, low bits, totals, renamed JSON columns, empty
// fallbacks), records read whole from a joined row, rows left out of a list, a record whose stored
// row, insert form and edit come from one list, and a command's input made from such a list.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/enum_text.hpp"
#include "core/field_list.hpp"
#include "core/record_impl.hpp"
#include "db/pool.hpp"
#include "db/row_columns.hpp"
#include "support/temp_store.hpp"

namespace db = kestrune::db;
namespace core = kestrune::core;
using kestrune::test::TempStore;

namespace kestrune::db::row_columns_test {

enum class Tone { Light, Dark };
KESTRUNE_ENUM_TEXTS(Tone, kTones, parse_tone, "light", "dark")

struct Sample {
    int32_t priority = 0;
    int32_t ordinal = 0;
    std::optional<Tone> tone;
    uint32_t depth = 0;
    int64_t total = 0;
    std::vector<std::string> tags;
    std::shared_ptr<const core::json::Value> payload;
    std::optional<uint64_t> budget;
};

KESTRUNE_ROW_DECODER(decode_sample, Sample, priority, (ordinal, kOrdinal), (tone, kUnknownAsNone), (depth, kLowBits),
                     (total, kAtLeastZero), (tags, kStrict, {}, "tags_json"), (payload, kStrict, {}, "payload_json"),
                     budget)

// A record listed once: the stored row, its insert form and its edit.
#define KESTRUNE_GADGET_SETTINGS(F) \
    F(std::string, label, )         \
    F(Tone, tone, Tone::Light)      \
    F(std::optional<uint32_t>, size, , kLenient)

struct Gadget {
    std::string id;
    KESTRUNE_GADGET_SETTINGS(KESTRUNE_FIELD_MEMBER)
    int64_t created_at_ms = 0;
};
KESTRUNE_RECORD(Gadget)
KESTRUNE_RECORD_FIELDS(Gadget, id, KESTRUNE_GADGET_SETTINGS(KESTRUNE_FIELD_NAME) created_at_ms)

struct NewGadget {
    KESTRUNE_GADGET_SETTINGS(KESTRUNE_FIELD_MEMBER)
};

struct GadgetEdit {
    KESTRUNE_GADGET_SETTINGS(KESTRUNE_FIELD_EDIT)
};

KESTRUNE_ROW_DECODER(decode_gadget, Gadget, id, KESTRUNE_GADGET_SETTINGS(KESTRUNE_ROW_FIELD) created_at_ms)

// A joined row: the sample's columns and two of its own, one renamed.
struct Listed {
    Sample sample;
    std::optional<std::string> note;
    int64_t count = 0;
};
KESTRUNE_ROW_DECODER(decode_listed, Listed, (sample, decode_sample), note, (count, kAtLeastZero, {}, "listed_count"))

// Fields with initial values that are not their type's empty value.
struct Meter {
    std::string state = "closed";
    double level = 1.0;
    uint32_t trips = 7;
    bool stale = true;
    std::optional<std::string> note;

    bool operator==(const Meter&) const = default;
};
KESTRUNE_ROW_DECODER_FLAGS(decode_meter_lenient, Meter, kLenient, state, level, trips, stale, note)
KESTRUNE_ROW_DECODER_FLAGS(decode_meter_empty, Meter, kLenientEmpty, state, level, trips, stale, note)

// A command's inputs made from a field list.
#define KESTRUNE_LAMP_SETTINGS(F) \
    F(std::string, label, )       \
    F(Tone, tone, Tone::Light)    \
    F(uint32_t, watts, 40)        \
    F(std::optional<std::string>, note, )

struct Lamp {
    std::string id;
    KESTRUNE_LAMP_SETTINGS(KESTRUNE_FIELD_MEMBER)
};

struct LampInput {
    KESTRUNE_LAMP_SETTINGS(KESTRUNE_FIELD_INPUT)
    std::string room;
};
KESTRUNE_RECORD(LampInput)
KESTRUNE_RECORD_FIELDS(LampInput, KESTRUNE_LAMP_SETTINGS(KESTRUNE_FIELD_NAME) room)

struct LampEdit {
    std::string id;
    KESTRUNE_LAMP_SETTINGS(KESTRUNE_FIELD_INPUT_EDIT)
};
KESTRUNE_RECORD(LampEdit)
KESTRUNE_RECORD_FIELDS(LampEdit, KESTRUNE_LAMP_SETTINGS(KESTRUNE_FIELD_NAME) id)

static_assert(std::is_same_v<decltype(LampInput::label), std::string>);
static_assert(std::is_same_v<decltype(LampInput::tone), std::string>);
static_assert(std::is_same_v<decltype(LampInput::watts), std::optional<uint32_t>>);
static_assert(std::is_same_v<decltype(LampInput::note), std::optional<std::string>>);
static_assert(std::is_same_v<decltype(LampEdit::label), std::optional<std::string>>);
static_assert(std::is_same_v<decltype(LampEdit::tone), std::optional<std::string>>);
static_assert(std::is_same_v<decltype(LampEdit::watts), std::optional<uint32_t>>);
static_assert(std::is_same_v<decltype(LampEdit::note), std::optional<std::string>>);
static_assert(std::is_same_v<core::field_list::Input<std::optional<uint32_t>>, std::optional<uint32_t>>);
static_assert(std::is_same_v<core::field_list::InputEdit<std::optional<uint32_t>>, std::optional<uint32_t>>);
static_assert(std::is_same_v<core::field_list::InputEdit<std::optional<Tone>>, std::optional<std::string>>);

template <class Input>
core::Status assign_lamp(Lamp& record, const Input& input) {
    KESTRUNE_LAMP_SETTINGS(KESTRUNE_FIELD_ASSIGN)
    return core::ok();
}

}  // namespace kestrune::db::row_columns_test

namespace {

using namespace kestrune::db::row_columns_test;

constexpr const char* kGoodColumns =
    "2147483647 AS priority, -2147483648 AS ordinal, 'dark' AS tone, 4294967297 AS depth, 12 AS total, "
    "'[\"a\",\"b\"]' AS tags_json, '{\"k\":[1,2]}' AS payload_json, -1 AS budget";

core::Result<Sample> read_sample(TempStore& store, const std::string& columns) {
    auto row = store.pool().query_opt("SELECT " + columns, {}, decode_sample);
    if (!row) return std::unexpected(std::move(row).error());
    EXPECT_TRUE(*row);
    return std::move(**row);
}

// Replaces one column of the good row.
std::string with_column(const std::string& name, const std::string& value) {
    std::string columns = kGoodColumns;
    const std::string tail = " AS " + name;
    auto end = columns.find(tail);
    auto start = columns.rfind(", ", end);
    start = start == std::string::npos ? 0 : start + 2;
    return columns.replace(start, end - start, value);
}

TEST(RowColumns, ReadsEveryOptionFromARealRow) {
    TempStore store;
    auto sample = read_sample(store, kGoodColumns);
    ASSERT_TRUE(sample) << sample.error().full_text();
    EXPECT_EQ(sample->priority, 2147483647);
    EXPECT_EQ(sample->ordinal, -2147483647 - 1);
    EXPECT_EQ(sample->tone, Tone::Dark);
    EXPECT_EQ(sample->depth, 1u);  // the low 32 bits of 2^32 + 1
    EXPECT_EQ(sample->total, 12);
    EXPECT_EQ(sample->tags, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(sample->payload);
    EXPECT_EQ(*sample->payload, nlohmann::json::parse(R"({"k":[1,2]})"));
    EXPECT_EQ(sample->budget, UINT64_MAX);  // the bit pattern of -1
}

// Each case changes one column of the good row: lenient options read the odd value, bad
// columns fail the read with their own text.
TEST(RowColumns, OddColumnsReadOrFailWithTheirOwnText) {
    // Any failure: the parser's own text is not this store's.
    const std::string kAnyFailure;
    TempStore store;
    struct Read {
        std::optional<Tone> tone;
        int64_t total;
    };
    const struct {
        const char* label;
        std::string column;
        std::string value;
        std::variant<Read, std::string> expected;
    } cases[] = {
        {"unknown tone reads as none", "tone", "'wizard'", Read{std::nullopt, 12}},
        {"tone texts are case-sensitive", "tone", "'Dark'", Read{std::nullopt, 12}},
        {"NULL tone", "tone", "NULL", Read{std::nullopt, 12}},
        {"known tone", "tone", "'light'", Read{Tone::Light, 12}},
        {"negative total reads as 0", "total", "-5", Read{Tone::Dark, 0}},
        {"zero total", "total", "0", Read{Tone::Dark, 0}},
        {"priority above i32", "priority", "2147483648",
         "invalid value 2147483648 for column `priority`: out of range for i32"},
        {"priority below i32", "priority", "-2147483649",
         "invalid value -2147483649 for column `priority`: out of range for i32"},
        {"ordinal above i32", "ordinal", "3000000000",
         "error decoding column \"ordinal\": 3000000000 is out of range for i32"},
        {"tone of another type", "tone", "7", "error decoding column \"tone\": mismatched types"},
        {"list of the wrong items", "tags_json", "'[1]'", "invalid type: integer `1`, expected a string"},
        {"list that is no JSON", "tags_json", "'[\"a\"'", kAnyFailure},
        {"payload that is no JSON", "payload_json", "'{'", kAnyFailure},
        {"payload NULL", "payload_json", "NULL", "error decoding column \"payload_json\": unexpected NULL"},
        {"low bits from text", "depth", "'x'", "error decoding column \"depth\": mismatched types"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto sample = read_sample(store, with_column(c.column, c.value));
        if (const auto* read = std::get_if<Read>(&c.expected)) {
            ASSERT_TRUE(sample) << sample.error().full_text();
            EXPECT_EQ(sample->tone, read->tone);
            EXPECT_EQ(sample->total, read->total);
        } else {
            const auto& text = std::get<std::string>(c.expected);
            ASSERT_FALSE(sample);
            EXPECT_EQ(sample.error().message().substr(0, text.size()), text) << sample.error().message();
        }
    }
}

constexpr std::string_view kInsertGadgetSql =
    "INSERT INTO gadgets (id, " KESTRUNE_GADGET_SETTINGS(KESTRUNE_SQL_COLUMN) "created_at_ms) "
    "VALUES (?, " KESTRUNE_GADGET_SETTINGS(KESTRUNE_SQL_SLOT) "?)";
constexpr std::string_view kUpdateGadgetSql =
    "UPDATE gadgets SET " KESTRUNE_GADGET_SETTINGS(KESTRUNE_SQL_ASSIGN) "created_at_ms = ? WHERE id = ?";

core::Result<std::optional<std::string>> stored_tone(TempStore& store) {
    return store.pool().with(
        [](db::Conn& conn) { return conn.query_text("SELECT tone FROM gadgets WHERE id = ?", {"g1"}); });
}

TEST(RowColumns, OneFieldListGivesTheRowTheInsertFormTheEditAndTheJson) {
    EXPECT_EQ(kInsertGadgetSql, "INSERT INTO gadgets (id, label, tone, size, created_at_ms) VALUES (?, ?, ?, ?, ?)");
    EXPECT_EQ(kUpdateGadgetSql, "UPDATE gadgets SET label = ?, tone = ?, size = ?, created_at_ms = ? WHERE id = ?");

    TempStore store;
    ASSERT_TRUE(store.pool().execute(
        "CREATE TABLE gadgets (id TEXT, label TEXT, tone TEXT, size INTEGER, created_at_ms INTEGER)"));
    const NewGadget fields{.label = "lamp", .tone = Tone::Dark, .size = 3};
#define KESTRUNE_GADGET_VALUE(type, name, ...) fields.name,
    ASSERT_TRUE(store.pool().execute(kInsertGadgetSql, {"g1", KESTRUNE_GADGET_SETTINGS(KESTRUNE_GADGET_VALUE) 7}));
#undef KESTRUNE_GADGET_VALUE
    // The enumeration is bound as its stored text.
    auto tone = stored_tone(store);
    ASSERT_TRUE(tone && *tone);
    EXPECT_EQ(**tone, "dark");

    // An edit holds each setting as an optional; the absent ones keep the stored value.
    GadgetEdit edit;
    edit.label = "desk lamp";
    edit.size = 5;
    EXPECT_FALSE(edit.tone);
    auto read = store.pool().query_opt("SELECT * FROM gadgets", {}, decode_gadget);
    ASSERT_TRUE(read && *read);
    Gadget gadget = **read;
    EXPECT_EQ(gadget.label, "lamp");
    EXPECT_EQ(gadget.size, 3u);
    if (edit.label) gadget.label = *edit.label;
    if (edit.tone) gadget.tone = *edit.tone;
    if (edit.size) gadget.size = *edit.size;
    ASSERT_TRUE(
        store.pool().execute(kUpdateGadgetSql, {gadget.label, gadget.tone, gadget.size, int64_t{9}, gadget.id}));

    auto stored = store.pool().query_opt("SELECT * FROM gadgets", {}, decode_gadget);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(core::json::to_text(**stored),
              R"({"id":"g1","label":"desk lamp","tone":"dark","size":5,"created_at_ms":9})");

    // A size of another type reads as none (the column is lenient).
    ASSERT_TRUE(store.pool().execute("UPDATE gadgets SET size = 'big'"));
    auto lenient = store.pool().query_opt("SELECT * FROM gadgets", {}, decode_gadget);
    ASSERT_TRUE(lenient && *lenient);
    EXPECT_EQ((*lenient)->size, std::nullopt);
}

TEST(RowColumns, AJoinedRowReadsWholeRecordsByTheirOwnDecoders) {
    TempStore store;
    const std::string own = ", 'seen' AS note, -3 AS listed_count";
    auto listed = store.pool().query_opt("SELECT " + std::string(kGoodColumns) + own, {}, decode_listed);
    ASSERT_TRUE(listed && *listed) << (listed ? "no row" : listed.error().full_text());
    EXPECT_EQ((*listed)->sample.tone, Tone::Dark);
    EXPECT_EQ((*listed)->sample.depth, 1u);
    EXPECT_EQ((*listed)->note, "seen");
    EXPECT_EQ((*listed)->count, 0);

    // The part's own failure is the whole read's.
    auto bad = store.pool().query_opt("SELECT " + with_column("priority", "2147483648") + own, {}, decode_listed);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid value 2147483648 for column `priority`: out of range for i32");
}

// Unreadable columns of a lenient reader: the field's initial value, or its type's empty value.
TEST(RowColumns, LenientReadersFallBackToInitialOrEmptyValues) {
    TempStore store;
    const std::string odd = "SELECT NULL AS state, 'high' AS level, -1 AS trips, 'x' AS stale, 5 AS note";
    const std::string good = "SELECT 'open' AS state, 0.5 AS level, 3 AS trips, 0 AS stale, 'n' AS note";
    const Meter readable{"open", 0.5, 3, false, "n"};
    const struct {
        const char* label;
        core::Result<Meter> (*decode)(const db::Row&);
        const std::string& select;
        Meter expected;
    } cases[] = {
        {"lenient, odd columns", decode_meter_lenient, odd, Meter{}},
        {"lenient-empty, odd columns", decode_meter_empty, odd, Meter{"", 0.0, 0, false, std::nullopt}},
        {"lenient, readable columns", decode_meter_lenient, good, readable},
        {"lenient-empty, readable columns", decode_meter_empty, good, readable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto meter = store.pool().query_opt(c.select, {}, c.decode);
        ASSERT_TRUE(meter && *meter);
        EXPECT_EQ(**meter, c.expected);
    }
}

TEST(RowColumns, ASkippingDecoderLeavesUnreadableRowsOut) {
    TempStore store;
    auto rows = store.pool().query_all(
        "SELECT * FROM (SELECT 'a' AS label, 'dark' AS tone, 1 AS size, 'g1' AS id, 1 AS created_at_ms "
        "UNION ALL SELECT 'b', 'neon', 2, 'g2', 2 UNION ALL SELECT NULL, 'light', 3, 'g3', 3 "
        "UNION ALL SELECT 'd', 'light', 4, 'g4', 4) ORDER BY created_at_ms",
        {}, db::row_columns::or_skip(&decode_gadget));
    ASSERT_TRUE(rows) << rows.error().full_text();
    std::vector<std::string> read;
    for (const auto& row : *rows)
        if (row) read.push_back(row->id);
    EXPECT_EQ(rows->size(), 4u);
    EXPECT_EQ(read, (std::vector<std::string>{"g1", "g4"}));
}

TEST(RowColumns, ACommandsInputFromTheFieldListAssignsWhatItGives) {
    // The form of a new record: texts required, numbers optional, an enumeration as its text.
    for (const char* text : {R"({"tone":"dark","room":"den"})", R"({"label":"desk","room":"den"})"}) {
        auto missing = core::json::from_text<LampInput>(text);
        ASSERT_FALSE(missing) << text;
        EXPECT_TRUE(missing.error().message().starts_with("missing field `")) << missing.error().message();
    }
    auto input = core::json::from_text<LampInput>(R"({"label":"desk","tone":"dark","room":"den"})");
    ASSERT_TRUE(input) << input.error().full_text();
    Lamp fresh{.id = "l1"};
    ASSERT_TRUE(assign_lamp(fresh, *input));
    EXPECT_EQ(fresh.label, "desk");
    EXPECT_EQ(fresh.tone, Tone::Dark);
    EXPECT_EQ(fresh.watts, 40u);  // left out: the initial value stands
    EXPECT_EQ(fresh.note, std::nullopt);

    const Lamp stored{.id = "l1", .label = "desk", .tone = Tone::Dark, .watts = 60, .note = "old"};
    struct Case {
        const char* edit;
        std::string label;
        Tone tone;
        uint32_t watts;
        std::optional<std::string> note;
        std::string error;
    };
    const Case cases[] = {
        {R"({"id":"l1"})", "desk", Tone::Dark, 60, "old", ""},
        {R"({"id":"l1","tone":"light","watts":25})", "desk", Tone::Light, 25, "old", ""},
        {R"({"id":"l1","label":"floor","note":"new"})", "floor", Tone::Dark, 60, "new", ""},
        {R"({"id":"l1","note":null,"watts":null})", "desk", Tone::Dark, 60, "old", ""},
        {R"({"id":"l1","tone":"Light"})", "", Tone::Dark, 0, std::nullopt, "invalid tone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edit);
        auto edit = core::json::from_text<LampEdit>(c.edit);
        ASSERT_TRUE(edit) << edit.error().full_text();
        Lamp lamp = stored;
        auto assigned = assign_lamp(lamp, *edit);
        if (!c.error.empty()) {
            ASSERT_FALSE(assigned);
            EXPECT_EQ(assigned.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(assigned) << assigned.error().full_text();
        EXPECT_EQ(lamp.id, "l1");
        EXPECT_EQ(lamp.label, c.label);
        EXPECT_EQ(lamp.tone, c.tone);
        EXPECT_EQ(lamp.watts, c.watts);
        EXPECT_EQ(lamp.note, c.note);
    }
}

}  // namespace
