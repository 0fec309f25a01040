/*
 * Tests the media pipeline: effect id generation, error texts, insertion, removal and move order,
 * how blocks flow through effects, lock poisoning after a throw, and configuration changes made
 * while blocks are processed. Tagger, Delay and Thrower are custom processors whose fields the
 * tests inspect and set. They are reached inside the pipeline through processor_of, which uses
 * update_effect. add_tagger and order build pipelines and read back their id order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "media/pipeline.hpp"

using namespace vorn::media;
using vorn::Unit;

namespace {

// Adds `gain` to the first half of the block and `gain2` to the second half;
// a consistent configuration keeps both equal.
class Tagger : public CustomProcessor {
 public:
  // `name` is what describe() reports, so dumps read as [{"name":1},...].
  explicit Tagger(int name) : name(name) {}
  void process(std::optional<Block>& block) override {
    // `calls` counts every invocation, including ones where an earlier effect held the block back;
    // `absent` counts only those.
    ++calls;
    if (!block) {
      ++absent;
      return;
    }
    auto s = block->samples();
    // For an odd size the middle sample falls in the gain2 half: with 5 samples, indices 0 and 1
    // get gain and indices 2 to 4 get gain2.
    for (std::size_t i = 0; i < s.size() / 2; ++i) s[i] += gain;
    for (std::size_t i = s.size() / 2; i < s.size(); ++i) s[i] += gain2;
  }
  nlohmann::json describe() const override { return {{"name", name}}; }

  int name;
  float gain = 0;
  float gain2 = 0;
  int calls = 0;
  int absent = 0;
};

// Holds every block back by one: hands on nothing first, then the previous block.
class Delay : public CustomProcessor {
 public:
  // On the first call the incoming block moves into `held` and an empty optional goes on. Each
  // later call hands on the block it stored before.
  void process(std::optional<Block>& block) override { std::swap(block, held); }
  nlohmann::json describe() const override { return {{"held", held.has_value()}}; }
  std::optional<Block> held;
};

// Throws from process only once armed, so a test can build the pipeline first and poison it later.
class Thrower : public CustomProcessor {
 public:
  void process(std::optional<Block>&) override {
    if (armed) throw std::runtime_error("boom");
  }
  nlohmann::json describe() const override { return nullptr; }
  bool armed = false;
};

template <class P>
P& processor_of(Pipeline& p, EffectId id) {
  P* out = nullptr;
  // The pointer outlives the callback, so later writes through the returned reference bypass
  // update_effect; tests do that only before processing starts.
  auto r = p.update_effect(id, [&](Effect& e) { out = &dynamic_cast<P&>(e.get_if<CustomEffect>()->processor()); });
  EXPECT_TRUE(r.ok());
  return *out;
}

Block marked_block(float value) {
  Block b;
  for (float& s : b.samples()) s = value;
  return b;
}

EffectId add_tagger(Pipeline& p, std::size_t index, int name) {
  auto r = p.insert(index, Effect::custom(std::make_unique<Tagger>(name)));
  EXPECT_TRUE(r.ok());
  // Returns 0 on failure, which never collides with a real id because the generator skips 0.
  return r.value_or(0);
}

std::vector<EffectId> order(const Pipeline& p) {
  std::vector<EffectId> ids;
  for (std::size_t i = 0; i < p.len(); ++i) ids.push_back(*p.get_id(i));
  return ids;
}

}  // namespace

TEST(EffectId, GeneratorFollowsRecurrenceAndSkipsZero) {
  // Pick an odd increment so that the step after `state` lands on 0.
  const std::uint32_t state = 12345;
  // c is chosen so that state * kMultiplier + c is 0 modulo 2^31, which makes the generator's next
  // raw state 0.
  const std::uint32_t c = (0x80000000u - ((state * EffectIdGenerator::kMultiplier) & 0x7fffffffu)) & 0x7fffffffu;
  // The generator forces its increment odd, so an even c would be altered and the expectations
  // below would not hold.
  ASSERT_EQ(c & 1, 1u);
  EffectIdGenerator g(state, c);
  EXPECT_EQ(g.next(), c);  // 0 skipped, next is 0 * a + c
  // The output after c is one more step of the recurrence, masked to 31 bits.
  EXPECT_EQ(g.next(), (c * EffectIdGenerator::kMultiplier + c) & 0x7fffffffu);

  // The increment is forced odd and the state to 31 bits.
  EffectIdGenerator even(0xffffffffu, 2);
  // 0xffffffff is masked to 0x7fffffff and the increment 2 is forced to 3 before the first step.
  EXPECT_EQ(even.next(), (0x7fffffffu * EffectIdGenerator::kMultiplier + 3) & 0x7fffffffu);
}

// 400 ids are taken alternately from two pipelines, and no id may repeat across them.
TEST(EffectId, UniqueAndNonZeroAcrossPipelines) {
  Pipeline a;
  Pipeline b;
  std::set<EffectId> seen;
  for (int i = 0; i < 200; ++i) {
    for (Pipeline* p : {&a, &b}) {
      EffectId id = add_tagger(*p, p->len(), i);
      EXPECT_NE(id, 0u);
      EXPECT_LT(id, 0x80000000u);
      EXPECT_TRUE(seen.insert(id).second) << id;
    }
  }
}

TEST(EffectType, Names) {
  EXPECT_EQ(effect_type_name(EffectType::Vad), "Vad");
  EXPECT_EQ(effect_type_name(EffectType::Apm), "Apm");
  EXPECT_EQ(effect_type_name(EffectType::Vi), "Vi");
  EXPECT_EQ(effect_type_name(EffectType::Custom), "Custom");
  EXPECT_EQ(Effect::custom(std::make_unique<Delay>()).type(), EffectType::Custom);
}

TEST(PipelineError, DisplayTexts) {
  struct Case {
    PipelineError error;
    const char* text;
  };
  const Case cases[] = {
      {PipelineError::index_out_of_bounds(2, "index", 1), "index 2 out of bounds for index (max: 1)"},
      {PipelineError::index_out_of_bounds(5, "new_index", 3), "index 5 out of bounds for new_index (max: 3)"},
      {PipelineError::effect_not_found(7), "effect with id 7 not found"},
      {PipelineError::lock_poisoned(), "lock poisoned"},
      {PipelineError::audio_processing_failed("Creation failed"), "failed to initialize apm (Creation failed)"},
      {PipelineError::audio_processing_failed(std::nullopt), "failed to initialize apm (unknown apm error)"},
      {PipelineError::voice_isolation_hop_mismatch(512),
       "voice isolation model expects 512 samples per frame, pipeline delivers 480"},
      {PipelineError::voice_isolation_init_failed("bad archive"), "failed to initialize voice isolation (bad archive)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(Pipeline, InsertGetAndRemove) {
  Pipeline p;
  EXPECT_EQ(p.len(), 0u);
  EffectId b = add_tagger(p, 0, 2);
  EXPECT_NE(b, 0u);

  // insert accepts indices 0 through len; 2 on a one-effect pipeline fails and leaves the length
  // unchanged.
  auto bad = p.insert(2, Effect::custom(std::make_unique<Tagger>(9)));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "index 2 out of bounds for index (max: 1)");
  EXPECT_EQ(p.len(), 1u);

  EffectId a = add_tagger(p, 0, 1);  // front: later effects shift up
  EffectId c = add_tagger(p, 2, 3);  // index == len appends
  EXPECT_EQ(order(p), (std::vector<EffectId>{a, b, c}));
  EXPECT_EQ(*p.get_index(c), 2u);

  // The reported max for get_id is len (3), although index 3 itself is rejected.
  EXPECT_EQ(p.get_id(3).error().message(), "index 3 out of bounds for index (max: 3)");
  EXPECT_EQ(p.get_index(7).error(), PipelineError::effect_not_found(7));
  EXPECT_EQ(p.remove(7).error().message(), "effect with id 7 not found");

  ASSERT_TRUE(p.remove(b).ok());
  EXPECT_EQ(order(p), (std::vector<EffectId>{a, c}));
  EXPECT_EQ(p.remove(b).error(), PipelineError::effect_not_found(b));

  auto dump = p.dump();
  ASSERT_TRUE(dump.ok());
  // dump lists each effect's describe() in pipeline order.
  EXPECT_EQ(dump->dump(), R"([{"name":1},{"name":3}])");
  EXPECT_EQ(Pipeline().dump()->dump(), "[]");
}

TEST(Pipeline, MoveRule) {
  struct Case {
    int effect;  // 0 = A, 1 = B, 2 = C
    std::size_t new_index;
    std::vector<int> expected;
  };
  // new_index counts positions before the effect is taken out: the effect lands before whatever
  // sits at new_index. A to 2 lands before C, giving B A C; A to 3 appends, giving B C A. Its own
  // index and the next one leave the order unchanged.
  const Case cases[] = {
      {0, 2, {1, 0, 2}}, {0, 3, {1, 2, 0}}, {2, 0, {2, 0, 1}}, {1, 0, {1, 0, 2}},
      {1, 1, {0, 1, 2}},  // own index
      {1, 2, {0, 1, 2}},  // right after itself
      {2, 3, {0, 1, 2}}, {0, 0, {0, 1, 2}}, {0, 1, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    Pipeline p;
    EffectId ids[3];
    for (int i = 0; i < 3; ++i) ids[i] = add_tagger(p, std::size_t(i), i);
    ASSERT_TRUE(p.move(ids[c.effect], c.new_index).ok());
    std::vector<EffectId> expected;
    for (int i : c.expected) expected.push_back(ids[i]);
    EXPECT_EQ(order(p), expected) << "effect " << c.effect << " to " << c.new_index;
  }

  Pipeline p;
  EffectId a = add_tagger(p, 0, 0);
  EffectId b = add_tagger(p, 1, 1);
  // new_index may equal len (2) but not exceed it.
  EXPECT_EQ(p.move(a, 3).error().message(), "index 3 out of bounds for new_index (max: 2)");
  EXPECT_EQ(p.move(7, 0).error(), PipelineError::effect_not_found(7));
  EXPECT_EQ(order(p), (std::vector<EffectId>{a, b}));
}

TEST(Pipeline, EmptyPipelinePassesBlocksUntouched) {
  Pipeline p;
  std::optional<Block> block = marked_block(0.25f);
  block->set_flag(true);
  // The data pointer is compared later to show the block went through in place rather than as a
  // new buffer.
  const float* data = block->samples().data();
  const auto qos = block->qos_timestamps().size();
  ASSERT_TRUE(p.process(block).ok());
  ASSERT_TRUE(block);
  EXPECT_EQ(block->samples().data(), data);
  EXPECT_TRUE(block->flag());
  EXPECT_EQ(block->qos_timestamps().size(), qos);
  for (float s : block->samples()) ASSERT_EQ(s, 0.25f);

  std::optional<Block> none;
  // With no effects, an absent block stays absent.
  ASSERT_TRUE(p.process(none).ok());
  EXPECT_FALSE(none);
}

TEST(Pipeline, EffectsRunInOrderAndHeldBackBlocksReachLaterEffectsAbsent) {
  Pipeline p;
  EffectId before = add_tagger(p, 0, 1);
  // The order is Tagger 1, Delay, Tagger 2, so the last tagger only sees what the delay releases.
  ASSERT_TRUE(p.insert(1, Effect::custom(std::make_unique<Delay>())).ok());
  EffectId after = add_tagger(p, 2, 2);
  Tagger& first = processor_of<Tagger>(p, before);
  Tagger& last = processor_of<Tagger>(p, after);
  first.gain = first.gain2 = 1.0f;
  last.gain = last.gain2 = 10.0f;

  std::optional<Block> b = marked_block(100.0f);
  // The first tagger makes the block 101, the delay keeps it, and the last tagger runs with
  // nothing.
  ASSERT_TRUE(p.process(b).ok());
  EXPECT_FALSE(b);  // held back
  EXPECT_EQ(last.calls, 1);
  EXPECT_EQ(last.absent, 1);
  EXPECT_EQ(p.dump()->at(1), (nlohmann::ordered_json{{"held", true}}));

  b = marked_block(200.0f);
  ASSERT_TRUE(p.process(b).ok());
  ASSERT_TRUE(b);
  // The held block is 100 + 1 + 10 = 111; the new block is now held at 201.
  for (float s : b->samples()) ASSERT_EQ(s, 111.0f);  // the first block, after both taggers

  std::optional<Block> none;
  ASSERT_TRUE(p.process(none).ok());
  // An absent input still makes the first tagger run with nothing, while the delay releases 201,
  // which the last tagger raises to 211.
  ASSERT_TRUE(none);  // the delay hands back the block it held
  EXPECT_EQ(none->samples()[0], 211.0f);
  EXPECT_EQ(first.absent, 1);
}

TEST(Pipeline, UpdateEffectRunsUnderLockAndReturnsResult) {
  Pipeline p;
  EffectId id = add_tagger(p, 0, 1);
  // update_effect wraps the callback's return value in a Result; a void callback yields Unit.
  auto type = p.update_effect(id, [](Effect& e) { return e.type(); });
  ASSERT_TRUE(type.ok());
  EXPECT_EQ(*type, EffectType::Custom);

  auto set = p.update_effect(id, [](Effect& e) { dynamic_cast<Tagger&>(e.get_if<CustomEffect>()->processor()).gain = 2; });
  static_assert(std::is_same_v<decltype(set), vorn::Result<Unit, PipelineError>>);
  EXPECT_TRUE(set.ok());

  auto missing = p.update_effect(7, [](Effect&) { return 1; });
  EXPECT_EQ(missing.error(), PipelineError::effect_not_found(7));
}

TEST(Pipeline, ThrowWhileLockedPoisonsEveryLaterOperation) {
  enum class Failure { Process, Update, Dump };
  for (Failure failure : {Failure::Process, Failure::Update, Failure::Dump}) {
    Pipeline p;
    EffectId tagger = add_tagger(p, 0, 1);
    EffectId thrower = *p.insert(1, Effect::custom(std::make_unique<Thrower>()));
    std::optional<Block> block = marked_block(0);

    switch (failure) {
      case Failure::Process: {
        processor_of<Thrower>(p, thrower).armed = true;
        EXPECT_EQ(p.process(block).error(), PipelineError::lock_poisoned());
        break;
      }
      case Failure::Update: {
        // A throw from an update callback poisons the pipeline just like a throw from process.
        auto r = p.update_effect(tagger, [](Effect&) -> int { throw std::logic_error("bad config"); });
        EXPECT_EQ(r.error(), PipelineError::lock_poisoned());
        break;
      }
      case Failure::Dump: {
        class BadDescribe : public Thrower {
          // Inserted at index 0 so dump reaches the throwing describe().
          nlohmann::json describe() const override { throw std::runtime_error("no"); }
        };
        ASSERT_TRUE(p.insert(0, Effect::custom(std::make_unique<BadDescribe>())).ok());
        EXPECT_EQ(p.dump().error(), PipelineError::lock_poisoned());
        break;
      }
    }

    const auto poisoned = PipelineError::lock_poisoned();
    // len gives a plain count rather than a Result, and after poisoning it reports 0.
    EXPECT_EQ(p.len(), 0u);
    EXPECT_EQ(p.process(block).error(), poisoned);
    EXPECT_EQ(p.insert(0, Effect::custom(std::make_unique<Tagger>(2))).error(), poisoned);
    EXPECT_EQ(p.remove(tagger).error(), poisoned);
    EXPECT_EQ(p.move(tagger, 0).error(), poisoned);
    EXPECT_EQ(p.get_id(0).error(), poisoned);
    EXPECT_EQ(p.get_index(tagger).error(), poisoned);
    EXPECT_EQ(p.update_effect(tagger, [](Effect&) {}).error(), poisoned);
    EXPECT_EQ(p.dump().error(), poisoned);
  }
}

TEST(Pipeline, ConfigurationChangesLandBetweenBlocks) {
  Pipeline p;
  EffectId id = add_tagger(p, 0, 1);
  std::atomic<bool> done{false};

  // Reconfigures one field at a time and churns the list meanwhile; the codec
  // side must never see a half-applied configuration.
  std::thread host([&] {
    for (int k = 1; k <= 200; ++k) {
      auto r = p.update_effect(id, [k](Effect& e) {
        auto& t = dynamic_cast<Tagger&>(e.get_if<CustomEffect>()->processor());
        t.gain = float(k);
        // The pause between the two fields widens the window in which a block processed mid-update
        // would see unequal halves.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        t.gain2 = float(k);
      });
      EXPECT_TRUE(r.ok());
      // The extra tagger starts with zero gains and is removed at once, so it never changes sample
      // values.
      EffectId extra = add_tagger(p, 0, 2);
      EXPECT_TRUE(p.move(extra, p.len()).ok());
      EXPECT_TRUE(p.remove(extra).ok());
    }
    done = true;
  });

  int blocks = 0;
  float last = 0;
  // Keeps going until the host finishes, and at least once even if the host finished first.
  while (!done || blocks == 0) {
    std::optional<Block> b = marked_block(0);
    ASSERT_TRUE(p.process(b).ok());
    ASSERT_TRUE(b);
    auto s = b->samples();
    // The block starts at zero, so its first and last samples equal gain and gain2 as they stood
    // when it was processed.
    ASSERT_EQ(s.front(), s.back()) << "configuration changed inside a block";
    // Gains only rise from 1 to 200, so the values never decrease from block to block.
    ASSERT_GE(s.front(), last);
    last = s.front();
    ++blocks;
    std::this_thread::yield();
  }
  host.join();
  // Every extra tagger was removed, leaving only the original.
  EXPECT_EQ(p.len(), 1u);
}
