// VornCipher: a password's master key, and the cipher core once bound to a room.
#include "python/cipher.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "python/arguments.hpp"
#include "python/binding.hpp"
#include "python/error.hpp"
#include "python/int_enum.hpp"
#include "python/registry.hpp"

namespace vorn::python {
namespace {

// Password bytes, wiped when they go out of scope.
class Password {
 public:
  Password() = default;
  explicit Password(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  Password(Password&&) = default;
  Password& operator=(Password&&) = default;
  // The bytes are zeroed through a volatile pointer, so the compiler cannot drop the stores as
  // dead writes just before the vector frees its memory. Only the first size() bytes are written.
  ~Password() {
    volatile std::uint8_t* p = bytes_.data();
    for (std::size_t i = 0; i < bytes_.size(); ++i) p[i] = 0;
  }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Log target for the empty-password warning in master_key_of.
constexpr std::string_view kLog = "vorn::python::cipher";

// The message names only the accepted types and never the value, so a password cannot end up in a
// traceback or a log.
[[noreturn]] void password_type_error() { throw py::type_error("password must be str or bytes"); }

// None: no password. str: its UTF-8 bytes. A bytes-like object or a sequence
// of byte values: those bytes. Never shows the value in an error.
std::optional<Password> read_password(py::handle value) {
  // None means no password: master_key_of turns it into a null key, which leaves encryption off.
  if (value.is_none()) return std::nullopt;
  // PyUnicode_AsUTF8AndSize also returns the length, so a str with an embedded NUL keeps all of
  // its bytes. It fails for text that cannot be encoded as UTF-8.
  if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &n);
    // The pending Python error is cleared first, so only the type error reaches the caller and
    // none of the text is quoted.
    if (utf8 == nullptr) {
      PyErr_Clear();
      password_type_error();
    }
    return Password(std::vector<std::uint8_t>(utf8, utf8 + n));
  }
  // Bytes-like objects are handled here, before the sequence branch. PyBUF_SIMPLE asks for one
  // contiguous block of bytes, and an exporter that cannot give one is refused with the same type
  // error. The bytes are copied before the view is released.
  if (PyObject_CheckBuffer(value.ptr())) {
    Py_buffer view;
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) != 0) {
      PyErr_Clear();
      password_type_error();
    }
    const auto* data = static_cast<const std::uint8_t*>(view.buf);
    Password out(std::vector<std::uint8_t>(data, data + view.len));
    PyBuffer_Release(&view);
    return out;
  }
  // Any other sequence must hold ints from 0 to 255. For example [1, 2, 255] gives three bytes. A
  // str never gets here because the first branch returns for it.
  if (PySequence_Check(value.ptr())) {
    const Py_ssize_t n = PySequence_Size(value.ptr());
    if (n < 0) {
      PyErr_Clear();
      password_type_error();
    }
    std::vector<std::uint8_t> bytes;
    // The reservation is capped at 65536 so that a sequence reporting a huge length cannot force a
    // large allocation before any item is read. Beyond the cap the vector grows as items arrive.
    bytes.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(n, 1 << 16)));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Owned while it is read: __getitem__ may hand out a new object each time.
      auto item = py::reinterpret_steal<py::object>(PySequence_GetItem(value.ptr(), i));
      if (!item) {
        PyErr_Clear();
        password_type_error();
      }
      // bool is a subclass of int in Python, so True and False are refused explicitly. Other int
      // subclasses pass.
      if (!PyLong_Check(item.ptr()) || PyBool_Check(item.ptr())) password_type_error();
      // For an int too large for long, PyLong_AsLong returns -1 and sets OverflowError. The range
      // check catches the -1 and the error is cleared, so 256, -1 and 2**70 all give the plain
      // type error.
      const long v = PyLong_AsLong(item.ptr());
      if (v < 0 || v > 255) {
        PyErr_Clear();
        password_type_error();
      }
      bytes.push_back(static_cast<std::uint8_t>(v));
    }
    return Password(std::move(bytes));
  }
  // Any other type, for example an int or a float, is refused.
  password_type_error();
}

// The master key of a password, derived with the GIL released. The empty
// password is a password: it turns encryption on, under a key anyone can
// derive, which a caller meaning "no encryption" (None) is told about.
crypto::MasterKeyPtr master_key_of(const std::optional<Password>& password) {
  // A null key means no encryption, as for None in the VornCipher documentation.
  if (!password) return nullptr;
  // Both "" and b"" take this path: they are not None, so they still derive a real key.
  if (password->bytes().empty())
    VORN_WARN(kLog, "the empty password turns encryption on with a key anyone can derive; None turns it off");
  // The GIL is released only for the derivation itself. The caller keeps the Password alive, so
  // the bytes stay valid while other Python threads run.
  py::gil_scoped_release release;
  return crypto::MasterKey::generate(password->bytes());
}

// The rotation limits of a cipher bound now: tests lower the number of seals
// after which the own key is replaced (VORN_TEST_KEY_ROTATION_SEALS), so that
// a rotation happens within a short run; not a setting for applications.
client::RotationLimits rotation_limits() {
  client::RotationLimits limits;
  if (const char* text = std::getenv("VORN_TEST_KEY_ROTATION_SEALS"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const unsigned long long seals = std::strtoull(text, &end, 10);
    // The count is used only when strtoull consumed the whole text. "500" sets 500 seals, while
    // "500x" is ignored and the default limits stay. The variable is read each time a cipher is
    // bound, so it must be set before the room is joined.
    if (*end == '\0') limits.packets = seals;
  }
  return limits;
}

// Holds the current master key and at most one bound cipher state. mutex_ guards both, because
// set_password and peer_status may run while a room uses the state.
class Cipher {
 public:
  explicit Cipher(crypto::MasterKeyPtr master) : master_(std::move(master)) {}

  // The GIL is released before the lock is taken, so a Python thread waiting here does not hold up
  // other Python threads.
  void set_password(crypto::MasterKeyPtr master) {
    py::gil_scoped_release release;
    std::lock_guard lock(mutex_);
    // The key is stored even while unbound, so a later bind starts from the newest password. Once
    // bound, the change also reaches the running core through with().
    master_ = master;
    if (bound_) bound_->with([&](client::CipherImpl& c) { c.change_master_key(master); });
  }

  crypto::PeerStatus peer_status(std::uint32_t peer_id) {
    py::gil_scoped_release release;
    std::lock_guard lock(mutex_);
    // Before the cipher joins a room, every peer is Unknown.
    if (!bound_) return crypto::PeerStatus::Unknown;
    return bound_->with([&](client::CipherImpl& c) { return c.peer_status(peer_id); });
  }

  // The state is built from the master key current at bind time and is kept in bound_. Because of
  // that, set_password and peer_status reach the same core that the room uses.
  std::shared_ptr<client::CipherState> bind(std::shared_ptr<client::RoomCallbacks> callbacks) {
    std::lock_guard lock(mutex_);
    // A second bind raises CipherAlreadyBound, which enforces one room per cipher.
    if (bound_) to_python_error(VornError{VornError::Kind::CipherAlreadyBound, {}});
    auto impl = client::CipherImpl::create(master_, std::move(callbacks), {}, {}, rotation_limits());
    if (!impl.ok()) to_python_error(VornError{VornError::Kind::Crypto, impl.error().message()});
    bound_ = std::make_shared<client::CipherState>(std::move(impl).value());
    return bound_;
  }

 private:
  std::mutex mutex_;
  crypto::MasterKeyPtr master_;
  std::shared_ptr<client::CipherState> bound_;
};

constexpr const char* kCipherDoc = R"doc(End-to-end encryption cipher for VORN rooms.

Provides password-based encryption for voice datagrams, messages and peer user data. All peers
must use the same password to communicate securely.

A cipher instance serves one room. Pass it to `join_room()`; attaching it to a second room
raises an error.)doc";

constexpr const char* kInitDoc = R"doc(Create a new cipher instance.

Args:
    password: Optional password as string or bytes. If None, encryption
        is disabled until set_password() is called.
)doc";

constexpr const char* kSetPasswordDoc = R"doc(Change the encryption password.

Takes effect immediately for all subsequent data. When the cipher is already in a room, the
own user data is re-encrypted and re-sent so peers can pick up the new key.

Args:
    password: New password as string or bytes, or None to disable encryption
)doc";

constexpr const char* kPeerStatusDoc = R"doc(Get the encryption status of a peer.

Args:
    peer_id: The peer's ID

Returns:
    VornCryptoPeerStatus indicating the peer's encryption state
)doc";

constexpr const char* kPeerStatusClassDoc = R"doc(Encryption status of a peer in an encrypted room.

Use this to determine whether communication with a specific peer is secure.)doc";

}  // namespace

// Callbacks that arrive before attach find empty weak pointers and do nothing.
void RoomCipherCallbacks::attach(std::weak_ptr<client::Room> room, std::weak_ptr<EventChannel> events) {
  std::lock_guard lock(mutex_);
  room_ = std::move(room);
  events_ = std::move(events);
}

// The strong pointer is taken under mutex_, but push runs outside the lock, so mutex_ is never
// held while the channel takes its own lock. If the event channel is gone, the user data is
// dropped.
void RoomCipherCallbacks::set_user_data(std::uint32_t peer_id, std::span<const std::uint8_t> user_data) {
  std::shared_ptr<EventChannel> events;
  {
    std::lock_guard lock(mutex_);
    events = events_.lock();
  }
  if (events) events->push(EventItem(client::peer_changed_event(peer_id, user_data)));
}

// This uses the same pattern as set_user_data: when the room has gone away, no re-send happens.
void RoomCipherCallbacks::resend_user_data() {
  std::shared_ptr<client::Room> room;
  {
    std::lock_guard lock(mutex_);
    room = room_.lock();
  }
  if (room) room->resend_user_data();
}

bool is_cipher(py::handle object) { return py::isinstance<Cipher>(object); }

// The reference cast throws when `cipher` is not a VornCipher.
std::shared_ptr<client::CipherState> bind_cipher(py::handle cipher, std::shared_ptr<RoomCipherCallbacks> callbacks) {
  return cipher.cast<Cipher&>().bind(std::move(callbacks));
}

void register_cipher(py::module_& m) {
  py::class_<Cipher> cls(m, "VornCipher", signed_doc("VornCipher", "(password=None)", kCipherDoc).c_str());
  unqualify(cls);
  // The password is read raw: pybind11's own TypeError repeats the arguments.
  cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
            auto [password] = read_arguments<1>("VornCipher", {"password"}, 0, args, kwargs);
            return std::make_unique<Cipher>(master_key_of(read_password(password)));
          }),
          signed_doc("__init__", "(self, password=None)", kInitDoc).c_str());
  cls.def(
      "set_password",
      [](Cipher& self, const py::args& args, const py::kwargs& kwargs) {
        // read_password throws before self is touched, so a refused password leaves the current
        // key and any bound cipher unchanged.
        auto [password] = read_arguments<1>("set_password", {"password"}, 1, args, kwargs);
        self.set_password(master_key_of(read_password(password)));
      },
      signed_doc("set_password", "($self, password)", kSetPasswordDoc).c_str());
  cls.def(
      "peer_status",
      [](Cipher& self, std::uint32_t peer_id) { return shared_member(self.peer_status(peer_id)); },
      py::arg("peer_id"), signed_doc("peer_status", "($self, peer_id)", kPeerStatusDoc).c_str());
}

void register_crypto_peer_status(py::module_& m) {
  // The Python enum exposes the four crypto::PeerStatus values under the same names.
  auto cls = int_enum<crypto::PeerStatus>(
      m, "VornCryptoPeerStatus", kPeerStatusClassDoc,
      {{"Unknown", crypto::PeerStatus::Unknown, "Encryption status not yet determined"},
       {"Unencrypted", crypto::PeerStatus::Unencrypted, "Peer is not using encryption"},
       {"Encrypted", crypto::PeerStatus::Encrypted, "Peer is using the same password (secure)"},
       {"PasswordMismatch", crypto::PeerStatus::PasswordMismatch, "Peer is using a different password"}});
  unqualify(cls);
}

}  // namespace vorn::python
