// Evidence from several workers merged: the configuration checks, slots and duplicates, the notes
// a second source leaves, conflicts, counts and grades.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/perception/evidence_merge.hpp"
#include "core/record.hpp"

namespace kestrune::agent::evidence_merge_test {
namespace {

// The artifact shared by all items of the helper below, which puts them in one slot unless a test
// changes something.
constexpr const char* kArtifact = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kWorkerA = "0190aaaa-0000-7000-8000-00000000000a";
constexpr const char* kWorkerB = "0190bbbb-0000-7000-8000-00000000000b";
constexpr const char* kWorkerC = "0190cccc-0000-7000-8000-00000000000c";

// An OCR item about the artifact with id ...<n>, in no region and at no time.
EvidenceItem item(int n, std::string content, std::optional<float> confidence = std::nullopt,
                  std::optional<std::string> source = std::nullopt) {
    // Region and time range are left unset, so two items from this helper differ in slot only if a
    // test changes them.
    EvidenceItem out;
    // Pads the number to the 12 digits of the last group: 2 has one digit and gets 11 zeros, 12
    // would get 10. Tests can then expect exact ids in error texts.
    out.id = "00000000-0000-7000-8000-" + std::string(12 - std::to_string(n).size(), '0') + std::to_string(n);
    out.kind = EvidenceKind::OcrText;
    out.content = std::move(content);
    out.artifact_id = kArtifact;
    out.confidence = confidence;
    out.source_agent_id = std::move(source);
    return out;
}

// The defaults leave plenty of room for items, so a test names only the limits it is about. A
// confidence below min_confidence counts as low, and a score below review_threshold asks for a
// review.
EvidenceMergeConfig config(uint64_t max_items = 10000, float min_confidence = 0.6f, float review_threshold = 0.7f) {
    return {max_items, min_confidence, review_threshold};
}

MergedEvidence merged(const std::vector<EvidenceItem>& items, EvidenceMergeConfig cfg = config()) {
    auto out = merge_evidence(items, cfg);
    // The message is built only when the check fails, so error() is not called on a success.
    EXPECT_TRUE(out) << out.error().message();
    // An empty result after a failure lets the test go on to its own checks instead of reading a
    // value that is not there.
    return out ? *out : MergedEvidence{};
}

// Fixes the order of the checks: a positive budget, then the thresholds, then the number of items,
// then each item's confidence in input order.
TEST(EvidenceMerge, ConfigurationAndItemsAreCheckedFirst) {
    // A NaN is neither below 0 nor above 1, so a check that looks only for values outside the
    // range would let it pass.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<EvidenceItem> three{item(1, "a"), item(2, "b"), item(3, "c")};
    std::vector<EvidenceItem> four = three;
    // One item more than the budget of 3; the three items alone fill that budget exactly and are
    // accepted.
    four.push_back(item(4, "d"));
    struct Case {
        std::string what;
        std::vector<EvidenceItem> items;
        EvidenceMergeConfig cfg;
        std::string error;  // "" when the merge succeeds
    };
    // Where several items are wrong, the first is named: with confidences 0.5, 1.2 and 7.0 the
    // error speaks of item 2, not item 3. The bounds 0 and 1 themselves are valid, for thresholds
    // and confidences alike.
    const std::vector<Case> cases{
        {"no budget, no items", {}, config(0), "evidence merge max_items must be positive"},
        {"no budget before bad thresholds", {}, config(0, 2.0f, nan), "evidence merge max_items must be positive"},
        {"min confidence above 1", {}, config(10, 1.5f), "evidence merge thresholds must be between 0 and 1"},
        {"min confidence not a number", {}, config(10, nan), "evidence merge thresholds must be between 0 and 1"},
        {"review threshold below 0", {}, config(10, 0.5f, -0.1f), "evidence merge thresholds must be between 0 and 1"},
        {"review threshold infinite", {}, config(10, 0.5f, std::numeric_limits<float>::infinity()),
         "evidence merge thresholds must be between 0 and 1"},
        {"thresholds at the bounds", three, config(3, 0.0f, 1.0f), ""},
        {"one over the budget", four, config(3), "evidence merge input exceeds the item budget"},
        {"thresholds before the budget", four, config(3, 1.5f), "evidence merge thresholds must be between 0 and 1"},
        {"confidence above 1 after good items", {item(1, "a", 0.5f), item(2, "b", 1.2f), item(3, "c", 7.0f)},
         config(), "evidence 00000000-0000-7000-8000-000000000002 has invalid confidence"},
        {"negative confidence", {item(9, "a", -0.01f)}, config(),
         "evidence 00000000-0000-7000-8000-000000000009 has invalid confidence"},
        {"confidence not a number", {item(5, "a", nan)}, config(),
         "evidence 00000000-0000-7000-8000-000000000005 has invalid confidence"},
        {"confidences at the bounds", {item(1, "a", 0.0f), item(2, "b", 1.0f)}, config(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = merge_evidence(c.items, c.cfg);
        EXPECT_EQ(out ? std::string() : out.error().message(), c.error);
    }
}

// With no items there is no conflict, so the share of the score for freedom from conflicts is
// given in full, 0.3, and the other shares add nothing.
TEST(EvidenceMerge, AnEmptyInputScoresThePlainConflictShare) {
    // The thresholds lie on both sides of the score and right on it.
    for (float threshold : {0.0f, 0.3f, 0.31f, 1.0f}) {
        SCOPED_TRACE(threshold);
        const auto out = merged({}, config(1, 0.6f, threshold));
        EXPECT_TRUE(out.items.empty());
        EXPECT_EQ(out.item_count, 0u);
        EXPECT_FLOAT_EQ(out.score, 0.3f);
        // There is no confidence to average, and the mean is then a plain 0 instead of the result
        // of a division by zero.
        EXPECT_EQ(out.mean_confidence, 0.0f);
        // The comparison is strict: a threshold of 0.3 equals the score and asks for no review,
        // while 0.31 does.
        EXPECT_EQ(out.needs_review, threshold > 0.3f);
    }
}

TEST(EvidenceMerge, SameSlotAndNormalisedContentMerge) {
    // Letter case and the width of white space do not matter; one digit does.
    const std::vector<EvidenceItem> items{item(1, "Exit  Now"), item(2, "\texit now\u3000"), item(3, "EXIT\nNOW"),
                                          item(4, "ÉCOLE 1"), item(5, "école\u00a01"), item(6, "exit now 2")};
    // Items 1 to 3 become one, 4 and 5 become another, and 6 stays alone.
    const auto out = merged(items);
    ASSERT_EQ(out.items.size(), 3u);
    // The merged item keeps the text of its first source as written; the normalised form serves
    // only for comparing.
    EXPECT_EQ(out.items[0].content, "Exit  Now");
    EXPECT_EQ(out.items[1].content, "ÉCOLE 1");
    EXPECT_EQ(out.items[2].content, "exit now 2");
    // Two items were folded into the first and one into the fourth, and 6 - 3 = 3 items remain.
    EXPECT_EQ(out.duplicate_count, 3u);
    EXPECT_EQ(out.item_count, 3u);
    // All six sit in one slot that says three different things.
    ASSERT_EQ(out.conflicts.size(), 1u);
    EXPECT_EQ(out.conflict_count, 1u);
    std::vector<std::string> ids;
    for (const auto& i : items) ids.push_back(i.id);
    // The conflict names all six input items, including the three that were merged away, in input
    // order.
    EXPECT_EQ(out.conflicts[0].item_ids, ids);
    EXPECT_EQ(out.conflicts[0].slot_key, evidence_slot_key(items[0]));
    EXPECT_TRUE(out.needs_review);

    // The ends are trimmed, each run of white space becomes one space, and the line separator
    // counts as white space. Letters are lowered one by one beyond ASCII too, but ß stays ß and
    // does not become ss.
    EXPECT_EQ(normalized_evidence_content("  Straße\u2028ÀB  c "), "straße àb c");
    EXPECT_EQ(normalized_evidence_content(" \t "), "");
}

// A note is added when a duplicate comes from another source than the one the merged item carries,
// which stays that of the first item.
TEST(EvidenceMerge, ASecondSourceIsNotedOnTheMergedItem) {
    struct Case {
        std::string what;
        std::vector<EvidenceItem> items;
        std::optional<std::string> uncertainty;
        uint64_t duplicates;
    };
    // Takes the item by value, so the caller's item is not changed.
    auto with_note = [](EvidenceItem i, std::string note) {
        i.uncertainty = std::move(note);
        return i;
    };
    // An item without earlier uncertainty gets the text "duplicate evidence" as the base for the
    // note. One that has its own text keeps it, and the later item's text, "blur" in the last
    // case, is dropped.
    const std::vector<Case> cases{
        {"two sources", {item(1, "EXIT", {}, kWorkerA), item(2, "exit", {}, kWorkerB)},
         "duplicate evidence; corroborated by another source", 1},
        {"a third source notes again",
         {item(1, "EXIT", {}, kWorkerA), item(2, "exit", {}, kWorkerB), item(3, "Exit", {}, kWorkerC)},
         "duplicate evidence; corroborated by another source; corroborated by another source", 2},
        {"the first source again adds nothing",
         {item(1, "EXIT", {}, kWorkerA), item(2, "exit", {}, kWorkerB), item(3, "exit", {}, kWorkerA)},
         "duplicate evidence; corroborated by another source", 2},
        {"same source", {item(1, "EXIT", {}, kWorkerA), item(2, "exit", {}, kWorkerA)}, std::nullopt, 1},
        {"no source twice", {item(1, "EXIT"), item(2, "exit")}, std::nullopt, 1},
        {"one source and none", {item(1, "EXIT"), item(2, "exit", {}, kWorkerA)},
         "duplicate evidence; corroborated by another source", 1},
        {"an earlier uncertainty is kept",
         {with_note(item(1, "EXIT", {}, kWorkerA), "glare"), with_note(item(2, "exit", {}, kWorkerB), "blur")},
         "glare; corroborated by another source", 1},
    };
    for (const auto& c : cases) {
        // Names the failing case in the output, since all of them run through the same checks.
        SCOPED_TRACE(c.what);
        const auto out = merged(c.items);
        ASSERT_EQ(out.items.size(), 1u);
        EXPECT_EQ(out.items[0].uncertainty, c.uncertainty);
        // The first item is the one that survives, with its id and its source; later duplicates
        // leave only the note.
        EXPECT_EQ(out.items[0].id, c.items[0].id);
        EXPECT_EQ(out.items[0].source_agent_id, c.items[0].source_agent_id);
        EXPECT_EQ(out.duplicate_count, c.duplicates);
        // Items that say the same after normalising agree, so the slot they share holds no
        // conflict.
        EXPECT_TRUE(out.conflicts.empty());
    }
}

TEST(EvidenceMerge, TheHighestConfidenceIsKept) {
    struct Case {
        // For third, no value means that there is no third item at all, not one without
        // confidence.
        std::optional<float> first, second, third;
        std::optional<float> kept;
    };
    const std::vector<Case> cases{
        {0.4f, 0.9f, std::nullopt, 0.9f},
        {0.9f, 0.4f, std::nullopt, 0.9f},
        {0.4f, std::nullopt, std::nullopt, 0.4f},
        {std::nullopt, 0.4f, std::nullopt, 0.4f},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        // A zero is not higher than an absent confidence, which counts as zero.
        {std::nullopt, 0.0f, std::nullopt, std::nullopt},
        {0.2f, 0.1f, 0.3f, 0.3f},
    };
    for (const auto& c : cases) {
        std::vector<EvidenceItem> items{item(1, "EXIT", c.first), item(2, "exit", c.second)};
        // Added only if given, so the other cases merge just two items.
        if (c.third) items.push_back(item(3, "Exit", c.third));
        const auto out = merged(items);
        ASSERT_EQ(out.items.size(), 1u);
        // Compares the optionals themselves, so an absent confidence and a confidence of 0 are
        // told apart.
        EXPECT_EQ(out.items[0].confidence, c.kept);
    }
}

// First checks that every part of the slot separates items, then that nothing else does.
TEST(EvidenceMerge, SlotsAreKindArtifactRegionAndTime) {
    const EvidenceItem base = item(1, "EXIT", 0.9f);
    // Copies the base item, gives it the id for number n and applies one change, so a different
    // key can come only from that change.
    auto changed = [&](int n, auto change) {
        EvidenceItem i = base;
        i.id = item(n, "").id;
        change(i);
        return i;
    };
    // The common region from which the variants below differ in one field each.
    const EvidenceRegion box{0.1f, 0.2f, 0.3f, 0.4f, "normalized"};
    const std::vector<EvidenceItem> apart{
        base,
        changed(2, [](EvidenceItem& i) { i.kind = EvidenceKind::Detection; }),
        changed(3, [](EvidenceItem& i) { i.artifact_id.reset(); }),
        changed(4, [](EvidenceItem& i) { i.artifact_id = "0190ffff-0000-7000-8000-000000000042"; }),
        changed(5, [&](EvidenceItem& i) { i.region = box; }),
        changed(6, [&](EvidenceItem& i) {
            i.region = box;
            // The same numbers in another coordinate space mean another place, so the space
            // belongs to the key.
            i.region->coordinate_space = "pixels";
        }),
        changed(7, [&](EvidenceItem& i) {
            i.region = box;
            // The next float above 0.4f. The key must write numbers precisely enough to tell the
            // two apart; six decimals would make both 0.400000.
            i.region->height = 0.40000004f;
        }),
        // Free text cannot imitate the parts that follow it.
        changed(8, [&](EvidenceItem& i) {
            i.region = box;
            // Contains a quote and text that looks like the next part of a key. Put in unescaped,
            // such text could make two different slots share a key.
            i.region->coordinate_space = "normalized\" time=none";
        }),
        changed(9, [](EvidenceItem& i) { i.time_range_ms = TimeRangeMs{0, 10}; }),
        changed(10, [](EvidenceItem& i) { i.time_range_ms = TimeRangeMs{0, 11}; }),
        changed(11, [](EvidenceItem& i) { i.artifact_id = "x time=none"; }),
        changed(12, [](EvidenceItem& i) { i.kind = EvidenceKind::Review; }),
    };
    // A set drops equal keys, so any two variants with the same key would make it smaller than the
    // list.
    std::set<std::string> keys;
    for (const auto& i : apart) keys.insert(evidence_slot_key(i));
    EXPECT_EQ(keys.size(), apart.size());
    // Items in different slots neither merge nor conflict, whatever they say.
    std::vector<EvidenceItem> saying_other_things = apart;
    // Changes the detection item, so the list holds equal texts in different slots as well as a
    // differing one.
    saying_other_things[1].content = "door";
    const auto out = merged(saying_other_things);
    EXPECT_EQ(out.items.size(), apart.size());
    // Eleven items say EXIT here and are still not duplicates, because texts are compared only
    // within a slot.
    EXPECT_EQ(out.duplicate_count, 0u);
    EXPECT_TRUE(out.conflicts.empty());

    // What does not make the slot: id, content, confidence, uncertainty, source, metadata; and
    // a region at -0 is the region at 0.
    const std::vector<EvidenceItem> together{
        changed(20, [](EvidenceItem& i) { i.content = "other"; }),
        changed(21, [](EvidenceItem& i) {
            i.confidence.reset();
            i.uncertainty = "u";
        }),
        changed(22, [](EvidenceItem& i) { i.source_agent_id = kWorkerA; }),
        changed(23, [](EvidenceItem& i) { i.metadata = provider::JsonBox(nlohmann::json{{"a", 1}}); }),
    };
    // All of these must share the key of the base item, although each has a different id and one
    // further change.
    for (const auto& i : together) EXPECT_EQ(evidence_slot_key(i), evidence_slot_key(base)) << i.id;
    // The values -0 and 0 compare equal but would be printed differently, so the key has to drop
    // the sign.
    EXPECT_EQ(evidence_slot_key(changed(30, [&](EvidenceItem& i) { i.region = EvidenceRegion{-0.0f, 0, 0, 0, "n"}; })),
              evidence_slot_key(changed(31, [&](EvidenceItem& i) { i.region = EvidenceRegion{0.0f, 0, 0, 0, "n"}; })));
}

TEST(EvidenceMerge, ConflictsFollowTheirSlotsFirstAppearance) {
    // Gives the item a time range of 1 ms, so items with the same start share a slot.
    auto at = [](EvidenceItem i, uint64_t start) {
        i.time_range_ms = TimeRangeMs{start, start + 1};
        return i;
    };
    // The slot at 0 has items 1, 3 and 5, the slot at 5 has items 2 and 4, and the slot at 9 has
    // item 6 alone. The first two are interleaved so that grouping cannot rest on neighbours.
    const std::vector<EvidenceItem> items{
        at(item(1, "hello"), 0), at(item(2, "yes"), 5), at(item(3, "hullo"), 0),
        at(item(4, "no"), 5),    at(item(5, "Hello"), 0), at(item(6, "same"), 9),
    };
    // Merged twice, since the order of conflicts has to come from the input and must not vary from
    // one run to the next.
    for (int run = 0; run < 2; ++run) {
        const auto out = merged(items);
        // The slot at 9 says only one thing, so it adds no conflict.
        ASSERT_EQ(out.conflicts.size(), 2u);
        EXPECT_EQ(out.conflicts[0].slot_key, evidence_slot_key(items[0]));
        // Item 5 repeats item 1 in other letter case and is merged into it, yet its id is still
        // listed.
        EXPECT_EQ(out.conflicts[0].item_ids,
                  (std::vector<std::string>{items[0].id, items[2].id, items[4].id}));
        EXPECT_EQ(out.conflicts[1].slot_key, evidence_slot_key(items[1]));
        EXPECT_EQ(out.conflicts[1].item_ids, (std::vector<std::string>{items[1].id, items[3].id}));
        EXPECT_EQ(out.conflict_count, 2u);
        // Six items less the one duplicate.
        EXPECT_EQ(out.item_count, 5u);
        EXPECT_EQ(out.duplicate_count, 1u);
    }
}

// The score is 0.3 times the share free of conflict, 0.6 times the mean confidence and 0.1 times
// the share of items with an artifact. For one item with confidence 0.9 that is 0.3 + 0.54 + 0.1 =
// 0.94.
TEST(EvidenceMerge, CountsAndGrades) {
    struct Case {
        std::string what;
        std::vector<EvidenceItem> items;
        EvidenceMergeConfig cfg;
        uint64_t low;
        float mean;
        float score;
        bool review;
    };
    // Items of different kinds sit in different slots.
    auto detection = [](EvidenceItem i) {
        i.kind = EvidenceKind::Detection;
        return i;
    };
    auto no_artifact = [](EvidenceItem i) {
        // Lowers the artifact share of the score and also moves the item to another slot.
        i.artifact_id.reset();
        return i;
    };
    // A review threshold of 0 can never exceed the score, so in the cases that use it the review
    // comes from a low item or a conflict alone. With two merged items and one conflict the first
    // share is 1 - 1/2, giving 0.15 + 0.6 + 0.1 = 0.85.
    const std::vector<Case> cases{
        {"one sure item", {item(1, "EXIT", 0.9f)}, config(10, 0.6f, 0.9f), 0, 0.9f, 0.94f, false},
        {"review threshold above the score", {item(1, "EXIT", 0.9f)}, config(10, 0.6f, 0.95f), 0, 0.9f, 0.94f, true},
        {"a low item", {item(1, "EXIT", 0.9f), detection(item(2, "door", 0.5f))}, config(10, 0.6f, 0.0f), 1, 0.7f,
         0.3f + 0.6f * 0.7f + 0.1f, true},
        // An item without confidence is low but leaves the mean alone.
        {"no confidence", {item(1, "EXIT", 0.8f), detection(no_artifact(item(2, "door")))}, config(10, 0.6f, 0.0f), 1,
         0.8f, 0.3f + 0.6f * 0.8f + 0.1f * 0.5f, true},
        {"no confidence anywhere", {no_artifact(item(1, "EXIT")), detection(no_artifact(item(2, "door")))},
         config(10, 0.0f, 0.3f), 0, 0.0f, 0.3f, false},
        // Two merged items in one slot: a conflict over two items.
        {"a conflict", {item(1, "EXIT", 1.0f), item(2, "EXIT 2", 1.0f)}, config(10, 0.6f, 0.0f), 0, 1.0f,
         0.5f * 0.3f + 0.6f + 0.1f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = merged(c.items, c.cfg);
        // An absent confidence counts as 0 here, so it is low under a minimum of 0.6 but not under
        // a minimum of 0, where nothing lies below.
        EXPECT_EQ(out.low_confidence_count, c.low);
        // Absent confidences are left out of the mean: 0.8 and none give 0.8, not 0.4.
        EXPECT_FLOAT_EQ(out.mean_confidence, c.mean);
        // Allows for rounding, as the expected sum may be added up in another order than in the
        // merge.
        EXPECT_FLOAT_EQ(out.score, c.score);
        EXPECT_EQ(out.needs_review, c.review);
    }
}

TEST(EvidenceMerge, TheResultIsWrittenInDeclarationOrder) {
    const auto out = merged({item(1, "EXIT", 1.0f)}, config(10, 0.5f, 0.5f));
    // Used only to look up values. Parsing into this type sorts the fields, so their order has to
    // be checked on the text itself.
    nlohmann::json written = nlohmann::json::parse(core::json::to_text(out));
    std::vector<std::string> keys;
    const std::string text = core::json::to_text(out);
    // The quotes belong to the searched text, so a name is not found inside a longer one, as
    // confidence would be in mean_confidence.
    for (const char* key : {"\"items\"", "\"conflicts\"", "\"item_count\"", "\"low_confidence_count\"",
                            "\"conflict_count\"", "\"mean_confidence\"", "\"score\"", "\"needs_review\"",
                            "\"duplicate_count\""}) {
        keys.push_back(key);
    }
    // The text opens with a brace, so even the first field lies beyond position 0 and the strict
    // comparison holds for it.
    std::size_t last = 0;
    for (const auto& key : keys) {
        const std::size_t at = text.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        // Each field must start after the one before it, which together proves the whole order.
        EXPECT_GT(at, last) << key;
        last = at;
    }
    EXPECT_EQ(written["items"][0]["content"], "EXIT");
    // The single item has confidence 1 and an artifact, so the score is 1, above the threshold of
    // 0.5, with nothing low and nothing in conflict.
    EXPECT_EQ(written["needs_review"], false);
}

}  // namespace
}  // namespace kestrune::agent::evidence_merge_test
