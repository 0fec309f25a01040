// VornConnectionPool: owns a connection pool (its runtime thread) and joins rooms.
#include <pybind11/pybind11.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/filter.hpp"
#include "client/pool.hpp"
#include "client/room.hpp"
#include "common/url.hpp"
#include "python/arguments.hpp"
#include "python/binding.hpp"
#include "python/bridge.hpp"
#include "python/cipher.hpp"
#include "python/error.hpp"
#include "python/from_python.hpp"
#include "python/http_client.hpp"
#include "python/registry.hpp"
#include "python/room.hpp"
#include "python/room_sink.hpp"

namespace vorn::python {
namespace {

#if defined(__linux__)
// These are chosen at compile time from the target's predefined macros. join_room sends kOs and
// kArch joined by a dash, for example "linux-x86_64", as one of the room's platform identifiers.
constexpr const char* kOs = "linux";
#elif defined(__APPLE__)
constexpr const char* kOs = "macos";
#elif defined(_WIN32)
constexpr const char* kOs = "windows";
#else
constexpr const char* kOs = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

constexpr const char* kBindingIdentifier = "brelp-2.0.0";

// It is marked [[noreturn]] so the checks below can call it inside an if with no else and then go
// on as though the value were valid.
[[noreturn]] void type_error(const std::string& message) { throw py::type_error(message); }

std::string str_argument(const char* name, py::handle value) {
  // Any str or str subclass passes. Anything else, None included, raises TypeError naming the
  // argument and its type, for example "join_room(): argument 'gateway' must be str, not int".
  if (!PyUnicode_Check(value.ptr()))
    type_error(fmt::format("join_room(): argument '{}' must be str, not {}", name, Py_TYPE(value.ptr())->tp_name));
  return std::string(py::reinterpret_borrow<py::str>(value));
}

// The authorization as JSON text: given whole, or built from the fields.
std::string authorization_text(py::handle token, py::handle room_name, py::handle user_data, py::handle parameters,
                               py::handle channel_masks, py::handle authorization) {
  using Json = nlohmann::ordered_json;
  // With replace, dump substitutes invalid UTF-8 in strings instead of throwing on it.
  constexpr auto kReplace = Json::error_handler_t::replace;
  // A given authorization wins: token, room_name and the other fields are then ignored, even when
  // they were also passed.
  if (!authorization.is_none()) {
    if (PyUnicode_Check(authorization.ptr())) return std::string(py::reinterpret_borrow<py::str>(authorization));
    return json_from_python(authorization).dump(-1, ' ', false, kReplace);
  }
  if (token.is_none()) type_error("join_room() needs either `token` or `authorization`");
  // ordered_json keeps insertion order, so the text starts with "token", then has room_id,
  // user_data, parameters and channel_masks in that order, each only when given.
  Json out = {{"token", str_argument("token", token)}};
  if (!room_name.is_none()) out["room_id"] = str_argument("room_name", room_name);
  if (!user_data.is_none()) out["user_data"] = json_from_python(user_data);
  if (!parameters.is_none()) {
    if (!PyDict_Check(parameters.ptr()))
      type_error(fmt::format("join_room(): argument 'parameters' must be dict, not {}",
                             Py_TYPE(parameters.ptr())->tp_name));
    out["parameters"] = json_from_python(parameters);
  }
  if (!channel_masks.is_none()) {
    if (!PyDict_Check(channel_masks.ptr()))
      type_error(fmt::format("join_room(): argument 'channel_masks' must be dict, not {}",
                             Py_TYPE(channel_masks.ptr())->tp_name));
    // The dict becomes an array of [peer, mask] pairs in the dict's iteration order; for example
    // {0: 3, 7: 1} gives [[0,3],[7,1]]. read_u32 converts each key and read_u64 converts each
    // mask.
    Json pairs = Json::array();
    for (auto item : py::reinterpret_borrow<py::dict>(channel_masks))
      pairs.push_back(Json::array({read_u32(item.first), read_u64(item.second)}));
    out["channel_masks"] = std::move(pairs);
  }
  return out.dump(-1, ' ', false, kReplace);
}

Url gateway_url(const std::string& gateway) {
  const std::string text = gateway.find("://") == std::string::npos ? "https://" + gateway : gateway;
  auto url = parse_url(text);
  if (!url.ok()) to_python_error(VornError{VornError::Kind::InvalidGatewayUrl, url.error().message()});
  return std::move(url).value();
}

class PyPool {
 public:
  PyPool() {
    // The result is held in an optional so it can be built inside the GIL-free block and examined
    // after it, once the GIL is back for raising the Python error.
    std::optional<Result<std::shared_ptr<client::ConnectionPool>, IoError>> created;
    {
      py::gil_scoped_release release;
      created.emplace(client::ConnectionPool::create());
    }
    if (!created->ok()) to_python_error(VornError{VornError::Kind::PoolStartFailed, created->error().message()});
    pool_ = std::move(*created).value();
  }

  // A pool released without shutdown() stops its thread all the same.
  ~PyPool() { shutdown(); }

  PyPool(const PyPool&) = delete;
  PyPool& operator=(const PyPool&) = delete;

  // This returns a copy of the shared pointer taken under the lock, so a caller keeps the pool
  // alive while using it even if shutdown runs meanwhile. After shutdown it is null.
  std::shared_ptr<client::ConnectionPool> pool() const {
    std::lock_guard lock(mutex_);
    return pool_;
  }

  // Blocks, without the GIL, until the runtime thread has stopped.
  void shutdown() {
    std::shared_ptr<client::ConnectionPool> pool;
    {
      std::lock_guard lock(mutex_);
      // Moving the pointer out under the lock means a second call, such as __aexit__ followed by
      // the destructor, finds pool_ empty and returns at once.
      pool = std::move(pool_);
    }
    if (!pool) return;
    // From here only the local copy is used, so pool->shutdown() blocks without holding the mutex,
    // and any other thread calling pool() meanwhile already gets null.
    py::gil_scoped_release release;
    pool->shutdown();
    pool.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<client::ConnectionPool> pool_;
};

std::unique_ptr<PyRoom> join_room(const PyPool& self, const py::args& args, const py::kwargs& kwargs) {
  const auto [gateway_arg, token, room_name, user_data, parameters, channel_masks, cipher, authorization] =
      read_arguments<8>("join_room",
                        {"gateway", "token", "room_name", "user_data", "parameters", "channel_masks", "cipher",
                         "authorization"},
                        1, args, kwargs);
  const std::string gateway = str_argument("gateway", gateway_arg);
  // The cipher type is checked before the pool and the authorization, so a wrong cipher raises
  // TypeError even on a shut-down pool.
  if (!cipher.is_none() && !is_cipher(cipher)) type_error("cipher must be a VornCipher");
  std::shared_ptr<client::ConnectionPool> pool = self.pool();
  if (!pool) to_python_error(VornError{VornError::Kind::PoolShutDown, {}});

  const std::string text = authorization_text(token, room_name, user_data, parameters, channel_masks, authorization);
  // Both the str form and the built form are validated here, so a malformed authorization str only
  // fails at this point, as InvalidAuthorization.
  auto parsed = client::parse_authorization(text);
  if (!parsed.ok()) to_python_error(VornError{VornError::Kind::InvalidAuthorization, parsed.error().message()});
  client::HelloRoom hello = std::move(parsed).value();
  // These are appended after parsing, so they follow any identifiers the authorization itself
  // carried: first kBindingIdentifier, then the os-arch pair such as "macos-aarch64".
  hello.platform_identifiers.emplace_back(kBindingIdentifier);
  hello.platform_identifiers.push_back(fmt::format("{}-{}", kOs, kArch));

  client::RoomConfig config;
  config.gateway_url = gateway_url(gateway);
  std::shared_ptr<RoomCipherCallbacks> callbacks;
  std::shared_ptr<client::CipherState> cipher_state;
  // Without a cipher, RPCs pass through NoFilter and there is no cipher state. With one, the same
  // CipherState goes to the CryptoRpcFilter, to the room config and later to PyRoom.
  if (cipher.is_none()) {
    config.hooks = std::make_shared<client::NoFilter>();
  } else {
    callbacks = std::make_shared<RoomCipherCallbacks>();
    cipher_state = bind_cipher(cipher, callbacks);
    config.hooks = std::make_shared<client::CryptoRpcFilter>(cipher_state);
    config.cipher = cipher_state;
  }
  // The channels are shared: the RoomSink writes downstream events into them, the config takes
  // their socket budget, and PyRoom receives them to read from.
  RoomChannels channels = RoomChannels::create();
  config.downstream = RoomSink::into_downstream(std::make_shared<RoomSink>(channels));
  config.socket_budget = channels.socket_budget;
  config.http_client = [] { return shared_http_client(); };

  std::shared_ptr<client::Room> room;
  {
    py::gil_scoped_release release;
    room = client::Room::create(pool, std::move(hello), std::move(config));
  }
  // bind_cipher received the callbacks before the room existed. The room and its events channel
  // are attached only now, and only when a cipher was given.
  if (callbacks) callbacks->attach(room, channels.events);
  return std::make_unique<PyRoom>(std::move(room), std::move(channels), std::move(cipher_state));
}

constexpr const char* kPoolDoc = R"doc(VORN connection pool for managing room connections.

Supports async context manager for automatic cleanup:
    ```python
    async with VornConnectionPool() as pool:
        room = pool.join_room("gateway.example.com", token)
        await room.joined()
    ```
)doc";

constexpr const char* kJoinRoomDoc = R"doc(Join a room on the VORN server.

Either pass the individual fields, or a complete authorization as `authorization` (a JSON
string or dict in the shape the C API accepts), in which case the other fields are ignored.

Args:
    gateway: The gateway URL (e.g. "gateway.example.com")
    token: JWT authentication token
    room_name: Room to join when the token allows several
    user_data: Initial peer user data, anything JSON-serializable
    parameters: Additional join parameters as a dict
    channel_masks: Mapping of peer ID to channel bitmask; peer ID 0 is the default for all peers
    cipher: Cipher for end-to-end encryption
    authorization: Complete authorization as JSON string or dict, replacing the fields above

Returns:
    An VornRoom instance; await room.joined() for the connection to be established
)doc";

}  // namespace

void register_connection_pool(py::module_& m) {
  py::class_<PyPool> cls(m, "VornConnectionPool", signed_doc("VornConnectionPool", "()", kPoolDoc).c_str());
  unqualify(cls);

  cls.def(py::init<>(), signed_doc("__init__", "(self)", "Create a connection pool.").c_str());
  // The arguments are read raw: they carry the token (see arguments.hpp).
  cls.def("join_room", &join_room,
          signed_doc("join_room",
                     "($self, gateway, token=None, room_name=None, user_data=None, parameters=None, "
                     "channel_masks=None, cipher=None, authorization=None)",
                     kJoinRoomDoc)
              .c_str());
  cls.def("shutdown", &PyPool::shutdown,
          signed_doc("shutdown", "($self)", "Shut down the connection pool and all rooms.").c_str());
  // This returns an already-completed future on the running loop whose result is the pool itself,
  // so "async with VornConnectionPool() as pool" binds the pool.
  cls.def(
      "__aenter__", [](py::object self) { return ready_future(running_loop(), self); },
      signed_doc("__aenter__", "($self)", "").c_str());
  cls.def(
      "__aexit__",
      [](PyPool& self, py::handle, py::handle, py::handle) {
        // shutdown blocks the calling thread, and the loop with it, until the runtime thread
        // stops. The future resolves to False, so an exception raised in the async with body still
        // propagates.
        py::object loop = running_loop();
        self.shutdown();
        return ready_future(loop, py::bool_(false));
      },
      py::arg("_exc_type"), py::arg("_exc_val"), py::arg("_exc_tb"),
      signed_doc("__aexit__", "($self, _exc_type, _exc_val, _exc_tb)", "").c_str());
}

}  // namespace vorn::python
