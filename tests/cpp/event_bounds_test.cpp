// What a server event costs the client: the heap it takes at its peak, from
// the MessagePack bytes through the filter to the event handed on, and for
// read_json. Counted by this binary's operator new, only on the thread and
// within the window a test measures.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <unordered_set>

#include "client/filter.hpp"
#include "client/room_core.hpp"
#include "common/json_read.hpp"
#include "fuzz_util.hpp"
#include "test_util.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define VORN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_ASAN 1
#endif
#endif

namespace {

// The sanitizer's allocator replaces operator new itself; replacing it again
// would take its checks away from every test in this binary.
#ifndef VORN_ASAN
constexpr bool kCounting = true;

// Blocks come from malloc and go back to free as with the default operator
// new, so code that mixes allocators elsewhere in this binary is unaffected.
// The blocks allocated in the window are remembered (in a set that allocates
// with malloc itself), so that freeing older ones does not lower the count.
template <class T>
struct MallocAllocator {
  using value_type = T;
  MallocAllocator() = default;
  template <class U>
  MallocAllocator(const MallocAllocator<U>&) {}  // NOLINT
  T* allocate(std::size_t n) {
    if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, std::size_t) { std::free(p); }
  bool operator==(const MallocAllocator&) const = default;
};

thread_local bool t_counting = false;
std::size_t g_live = 0;
std::size_t g_peak = 0;
std::unordered_set<void*, std::hash<void*>, std::equal_to<void*>, MallocAllocator<void*>>& counted() {
  static auto* set = new (std::malloc(sizeof(std::unordered_set<void*, std::hash<void*>, std::equal_to<void*>,
                                                                 MallocAllocator<void*>>)))
      std::unordered_set<void*, std::hash<void*>, std::equal_to<void*>, MallocAllocator<void*>>();
  return *set;
}

void* allocate(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (p && t_counting) {
    t_counting = false;  // the set's own nodes are not counted
    counted().insert(p);
    t_counting = true;
    g_live += malloc_usable_size(p);
    g_peak = std::max(g_peak, g_live);
  }
  return p;
}

void release(void* p) {
  if (p && t_counting) {
    t_counting = false;
    if (counted().erase(p)) g_live -= malloc_usable_size(p);
    t_counting = true;
  }
  std::free(p);
}
#else
constexpr bool kCounting = false;
#endif

// Peak heap held above the start of the window while `f` runs.
template <class F>
std::size_t peak_heap(F&& f) {
#ifndef VORN_ASAN
  g_live = 0;
  g_peak = 0;
  counted().clear();
  t_counting = true;
  f();
  t_counting = false;
  counted().clear();
  return g_peak;
#else
  f();
  return 0;
#endif
}

}  // namespace

#ifndef VORN_ASAN
void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
#endif

namespace vorn::client {
namespace {

using test::Bytes;
namespace mp = msgpack;

// A heap's worth of bookkeeping (allocator rounding, small fixed buffers) on
// top of the multiple of the input.
constexpr std::size_t kSlack = 16 << 10;
constexpr std::size_t kRatio = 8;

void put_str(Bytes& b, std::string_view s) {
  b.push_back(static_cast<std::uint8_t>(0xa0 | s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
void put_map_len(Bytes& b, std::size_t n) {
  if (n < 16) {
    b.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else {
    b.insert(b.end(), {0xdf, std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
  }
}
void put_array_len(Bytes& b, std::size_t n) {
  b.insert(b.end(), {0xdd, std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
}

// A payload of `width` items, each `depth` one-key maps around a map that
// repeats one key `repeats` times; `item` is the innermost value.
Bytes shape(std::size_t depth, std::size_t repeats, std::size_t width, std::uint8_t item = 0x01) {
  Bytes b;
  if (width != 1) put_array_len(b, width);
  for (std::size_t w = 0; w < width; ++w) {
    for (std::size_t d = 0; d < depth; ++d) {
      put_map_len(b, 1);
      put_str(b, "a");
    }
    if (repeats == 0) {
      b.push_back(item);
      continue;
    }
    put_map_len(b, repeats);
    for (std::size_t r = 0; r < repeats; ++r) {
      put_str(b, "k");
      b.push_back(item);
    }
  }
  return b;
}

// {"MessageReceived": {"sender_peer_id": 7, "message": <bin payload>}}.
Bytes message_event(const Bytes& payload) {
  Bytes b;
  put_map_len(b, 1);
  put_str(b, "MessageReceived");
  put_map_len(b, 2);
  put_str(b, "sender_peer_id");
  b.push_back(7);
  put_str(b, "message");
  const std::size_t n = payload.size();
  b.insert(b.end(), {0xc6, std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

struct Shape {
  const char* name;
  Bytes payload;
};

std::vector<Shape> shapes() {
  Bytes keys_in_keys;  // {{{...: 0}: 0}: 0}, 20 levels
  for (int i = 0; i < 20; ++i) keys_in_keys.push_back(0x81);
  keys_in_keys.push_back(0xc0);
  for (int i = 0; i < 20; ++i) keys_in_keys.push_back(0x00);
  Bytes controls{0xdb, 0, 1, 0, 0};  // one string of 65536 control characters
  controls.resize(controls.size() + 65536, 0x01);
  Bytes nil_keys;  // 20000 entries nil: nil, written "null":null
  put_map_len(nil_keys, 20000);
  nil_keys.resize(nil_keys.size() + 40000, 0xc0);
  return {
      {"repeated keys under deep maps", shape(100, 30000, 1)},
      {"repeated keys under deeper maps", shape(1000, 5000, 1)},
      {"deep maps only", shape(1020, 0, 1)},
      {"wide array of tiny values", shape(0, 0, 100000)},
      {"wide array of empty maps", shape(0, 0, 100000, 0x80)},
      {"wide array of repeating maps", shape(2, 4, 5000)},
      {"map keys that are not strings", nil_keys},
      {"keys inside keys", keys_in_keys},
      {"control characters", controls},
  };
}

TEST(EventBounds, AnEventCostsASmallMultipleOfItsBytes) {
  auto room = std::make_shared<RoomState>();
  RoomFilter filter(nullptr, room);
  for (const Shape& s : shapes()) {
    SCOPED_TRACE(s.name);
    const Bytes bytes = message_event(s.payload);
    std::optional<RoomEvent> event;
    const std::size_t peak = peak_heap([&] {
      auto value = mp::decode_value(bytes, kServerMessageMaxDepth);
      ASSERT_TRUE(value.ok());
      event = filter.filter_incoming(std::move(value).value());
    });
    ASSERT_TRUE(event);
    // What it is charged in a queue is of the same order.
    EXPECT_LE(event->size, kRatio * bytes.size() + kSlack);
    const auto text = room_event_json_text(*event);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with(R"({"MessageReceived":{"sender_peer_id":7,"message":)")) << text->substr(0, 80);
    // AddressSanitizer owns operator new: there only the results are checked.
    if (kCounting) {
      EXPECT_LE(peak, kRatio * bytes.size() + kSlack) << bytes.size() << " bytes";
    }
  }
}

// The JSON reader on the texts that such payloads become: repeated members
// are recorded once per object and name, not once per repeat with their path.
TEST(EventBounds, ReadingJsonCostsASmallMultipleOfItsText) {
  auto repeated = [](std::size_t depth, std::size_t repeats, std::size_t width) {
    std::string item;
    for (std::size_t d = 0; d < depth; ++d) item += R"({"a":)";
    item += '{';
    for (std::size_t r = 0; r < repeats; ++r) item += r ? R"(,"k":1)" : R"("k":1)";
    item += '}';
    item += std::string(depth, '}');
    std::string text = width == 1 ? item : "[";
    for (std::size_t w = 0; width != 1 && w < width; ++w) text += (w ? "," : "") + item;
    if (width != 1) text += ']';
    return text;
  };
  const struct {
    std::size_t depth, repeats, width;
  } cases[] = {{100, 30000, 1}, {120, 3000, 10}, {1, 30000, 1}, {0, 2, 1}};
  // Both readers: objects with sorted members and with members in order.
  auto check = [&](auto read) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "depth " << c.depth << ", repeats " << c.repeats << ", width " << c.width);
      const std::string text = repeated(c.depth, c.repeats, c.width);
      std::optional<decltype(read(text))> doc;
      const std::size_t peak = peak_heap([&] { doc.emplace(read(text)); });
      ASSERT_TRUE(doc->ok()) << doc->error().message();
      // Each object that repeats "k" is recorded once: only the innermost ones.
      EXPECT_EQ((*doc)->repeated.size(), c.repeats > 1 ? c.width : 0);
      // AddressSanitizer owns operator new: there only the results are checked.
      if (kCounting) {
        EXPECT_LE(peak, kRatio * text.size() + kSlack) << text.size() << " bytes";
      }
    }
  };
  check([](std::string_view text) { return read_json(text); });
  check([](std::string_view text) { return read_ordered_json(text); });
}

// A repeated member stays found on its object after the objects and arrays
// around it have grown (and moved their members) many times over.
TEST(EventBounds, RepeatedMembersAreFoundAfterTheirParentsGrew) {
  std::string text = R"({"a": {"k": 1, "k": 2}, "l": [{"k": 1, "k": 2})";
  for (int i = 0; i < 100; ++i) text += ", 0";
  text += "]";
  for (int i = 0; i < 100; ++i) text += fmt::format(R"(, "m{}": {{"k": 0}})", i);
  text += "}";
  auto check = [&](auto read) {
    auto doc = read(text);
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    EXPECT_TRUE(doc->repeated.contains(doc->value["a"], "k"));
    EXPECT_TRUE(doc->repeated.contains(doc->value["l"][0], "k"));
    EXPECT_FALSE(doc->repeated.contains(doc->value["m99"], "k"));
    EXPECT_EQ(doc->value["a"]["k"], 2);
  };
  check([](std::string_view t) { return read_json(t); });
  check([](std::string_view t) { return read_ordered_json(t); });
}

// Payloads walked straight from their bytes read exactly as the decoded value
// is walked, and invalid UTF-8 is replaced as the JSON serializer does.
TEST(EventBoundsFuzz, PackedTextIsTheDecodedValuesText) {
  const std::vector<Bytes> seeds = {
      test::hex("93 01 a1 61 c0"),
      test::hex("82 a1 6b 92 ca 3d cc cc cd cb 7f f0 00 00 00 00 00 00 01 c4 02 00 ff"),
      test::hex("81 92 01 a2 5c 22 d6 05 01 02 03 04"),
      test::hex("81 81 c0 c0 00"),
      test::hex("de 00 02 a1 61 c3 a1 61 c2"),
      test::hex("a6 61 ff e0 80 ed a0"),
      test::hex("c7 03 fe 01 02 03"),
  };
  auto expected = [](const Bytes& b) {
    auto v = mp::decode_value(b, kFilterMaxDepth);
    std::optional<std::string> text;
    if (v.ok()) text = value_to_json_text(*v);
    return text ? *text : *value_to_json_text(mp::Bin{b});
  };
  test::fuzz_rounds(2323, [&](std::mt19937& rng) {
    for (int i = 0; i < 5000; ++i) {
      const Bytes b = test::mutate_msgpack(seeds[rng() % seeds.size()], rng);
      ASSERT_EQ(room_event_json_text(peer_changed_event(1, b)),
                R"({"PeerChanged":{"peer_id":1,"user_data":)" + expected(b) + "}}")
          << testing::PrintToString(b);
    }
    for (int i = 0; i < 2000; ++i) {
      static constexpr std::uint8_t kBytes[] = {0x00, 0x01, 0x1f, 0x22, 0x41, 0x5c, 0x7f, 0x80, 0xa0, 0xbf, 0xc0,
                                               0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 0x8f, 0x90};
      std::string s(rng() % 12, '\0');
      for (auto& c : s) c = static_cast<char>(kBytes[rng() % std::size(kBytes)]);
      ASSERT_EQ(value_to_json_text(mp::Value(s)),
                nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
          << testing::PrintToString(s);
    }
  });
}

}  // namespace
}  // namespace vorn::client
