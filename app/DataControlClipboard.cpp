/*
 * Gives the text inserter a clipboard that works on Wayland without keyboard focus, through a
 * data-control protocol. One template, DataControl, holds the logic for both protocol families,
 * and creation settles which one is used. Compositor events keep the offers and the current
 * selection up to date, and save reads that selection through pipes. In the other direction, own
 * only announces types; the bytes leave later, when a client asks and onSend hands them to a
 * PipeWriter. Serving therefore lasts only as long as this object lives and the connection's
 * events are dispatched.
 */
#include "app/DataControlClipboard.h"

#include "app/WaylandConnection.h"
#include "app/protocols/ext-data-control-v1-client.h"
#include "app/protocols/wlr-data-control-unstable-v1-client.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QSocketNotifier>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>

namespace parlavo {
namespace {

// The text types a Wayland clipboard owner offers for plain text, so that every kind of client finds one.
const char* const kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"};

// Writes one block of bytes into a pipe without blocking the main thread, then closes it and goes.
class PipeWriter : public QObject {
 public:
  // The writer owns itself and the descriptor: it deletes itself when writing ends, and its
  // destructor closes the pipe, which is the reader's sign that the data is complete.
  static void start(int fd, QByteArray data) { (new PipeWriter(fd, std::move(data)))->writeSome(); }

 private:
  PipeWriter(int fd, QByteArray data) : fd_(fd), data_(std::move(data)), notifier_(fd, QSocketNotifier::Write) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // A QSocketNotifier starts enabled. It stays off until a write finds the pipe full, because
    // start makes the first attempt directly.
    notifier_.setEnabled(false);
    connect(&notifier_, &QSocketNotifier::activated, this, [this] { writeSome(); });
  }
  ~PipeWriter() override { ::close(fd_); }

  // Writes until the pipe is full, then resumes from written_ when the notifier reports room. For
  // 100,000 bytes and a pipe with room for 65,536, the first call writes 65,536, gets EAGAIN and
  // returns; the remaining 34,464 follow in later calls.
  void writeSome() {
    while (written_ < data_.size()) {
      ssize_t count = ::write(fd_, data_.constData() + written_, size_t(data_.size() - written_));
      if (count > 0) {
        written_ += count;
      } else if (count < 0 && errno == EAGAIN) {
        notifier_.setEnabled(true);
        return;
      } else if (count < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // the reader went away
      }
    }
    // The object lives on until the event loop deletes it, and an enabled notifier could call
    // writeSome again before that. Empty data comes straight here, so the reader gets an immediate
    // end of file.
    notifier_.setEnabled(false);
    deleteLater();
  }

  int fd_;
  QByteArray data_;
  qsizetype written_ = 0;
  QSocketNotifier notifier_;
};

// Reads a pipe to its end, waiting at most until `deadline` runs out. Answers nothing on a timeout.
std::optional<QByteArray> readToEnd(int fd, const QElapsedTimer& clock, int deadlineMs) {
  QByteArray data;
  char buffer[65536];
  for (;;) {
    // Worked out anew on each pass, so an owner that trickles out bytes cannot stretch the wait.
    // The deadline is a reading of `clock`, not a duration from the call.
    int left = deadlineMs - int(clock.elapsed());
    if (left <= 0) return std::nullopt;
    pollfd readable{fd, POLLIN, 0};
    int ready = ::poll(&readable, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // Zero means that all write ends are closed, so the data is complete.
    if (count <= 0) return data;
    data.append(buffer, count);
  }
}

}  // namespace

// What the clipboard needs of a data-control protocol; one implementation per protocol family.
class DataControlClipboard::Protocol {
 public:
  virtual ~Protocol() = default;
  virtual ClipboardContents save() = 0;
  // False when the compositor no longer lets this process set the selection.
  virtual bool own(const ClipboardContents& contents) = 0;
};

namespace {

// The generated names of the two data-control families, which share one shape.
#define PARLAVO_DATA_CONTROL_FAMILY(Family, prefix)                                                        \
  struct Family {                                                                                          \
    using Manager = prefix##_manager_v1;                                                                   \
    using Device = prefix##_device_v1;                                                                     \
    using Source = prefix##_source_v1;                                                                     \
    using Offer = prefix##_offer_v1;                                                                       \
    using DeviceListener = prefix##_device_v1_listener;                                                    \
    using SourceListener = prefix##_source_v1_listener;                                                    \
    using OfferListener = prefix##_offer_v1_listener;                                                      \
    static const wl_interface* managerInterface() { return &prefix##_manager_v1_interface; }               \
    static Device* device(Manager* manager, wl_seat* seat) { return prefix##_manager_v1_get_data_device(manager, seat); } \
    static Source* source(Manager* manager) { return prefix##_manager_v1_create_data_source(manager); }    \
    static void destroy(Manager* manager) { prefix##_manager_v1_destroy(manager); }                        \
    static void destroy(Device* device) { prefix##_device_v1_destroy(device); }                            \
    static void destroy(Source* source) { prefix##_source_v1_destroy(source); }                            \
    static void destroy(Offer* offer) { prefix##_offer_v1_destroy(offer); }                                \
    static void listen(Device* device, const DeviceListener* listener, void* data) { prefix##_device_v1_add_listener(device, listener, data); } \
    static void listen(Source* source, const SourceListener* listener, void* data) { prefix##_source_v1_add_listener(source, listener, data); } \
    static void listen(Offer* offer, const OfferListener* listener, void* data) { prefix##_offer_v1_add_listener(offer, listener, data); } \
    static void offer(Source* source, const char* type) { prefix##_source_v1_offer(source, type); }       \
    static void receive(Offer* offer, const char* type, int fd) { prefix##_offer_v1_receive(offer, type, fd); } \
    static void select(Device* device, Source* source) { prefix##_device_v1_set_selection(device, source); } \
  };
// Each use pastes the prefix into the generated names, so ext_data_control yields
// ext_data_control_manager_v1. The overloads of destroy and listen are picked by pointer type,
// which lets DataControl use the same calls for both families.
PARLAVO_DATA_CONTROL_FAMILY(ExtDataControl, ext_data_control)
PARLAVO_DATA_CONTROL_FAMILY(WlrDataControl, zwlr_data_control)
#undef PARLAVO_DATA_CONTROL_FAMILY

template <class F>
class DataControl final : public DataControlClipboard::Protocol {
 public:
  // Returns null without a seat or when the manager cannot be bound, which lets the caller try the
  // other family.
  static std::unique_ptr<DataControl> create(WaylandConnection& connection) {
    if (!connection.seat()) return nullptr;
    auto* manager = static_cast<typename F::Manager*>(connection.bind(F::managerInterface(), 1));
    if (!manager) return nullptr;
    return std::unique_ptr<DataControl>(new DataControl(connection, manager));
  }

  // Offers, sources and the device go before the manager that they came from. Destroying the
  // sources ends the serving of any contents still owned here, and the flush sends these requests,
  // which libwayland otherwise only buffers.
  ~DataControl() override {
    for (auto& [offer, types] : offers_) F::destroy(offer);
    for (auto& [source, contents] : sources_) F::destroy(source);
    if (device_) F::destroy(device_);
    F::destroy(manager_);
    connection_.flush();
  }

  ClipboardContents save() override {
    connection_.roundtrip();  // the latest selection event
    // Own contents are answered from memory. Asking for them through a pipe would block this
    // thread in readToEnd while onSend, which has to run on the same thread, could not deliver
    // them.
    if (owned_) return sources_.at(owned_);
    if (!selection_) return {};
    ClipboardContents contents;
    QElapsedTimer clock;
    clock.start();
    for (const QString& type : offers_.at(selection_)) {
      // When no pipe can be made, the formats read so far are still returned.
      int pipeFds[2];
      if (::pipe2(pipeFds, O_CLOEXEC) != 0) break;
      // libwayland duplicates the descriptor for the request, so the local write end can be closed
      // right after. Left open, it would keep readToEnd from seeing the end of the data.
      F::receive(selection_, type.toUtf8().constData(), pipeFds[1]);
      ::close(pipeFds[1]);
      // The owner learns of the request only once it is sent; without the flush the read below
      // could wait in vain.
      connection_.flush();
      // The limit applies to each type, not to the whole save: if earlier types took 300 ms, this
      // one's deadline is 300 + kReadTimeoutMs on the shared clock.
      std::optional<QByteArray> data = readToEnd(pipeFds[0], clock, int(clock.elapsed()) + DataControlClipboard::kReadTimeoutMs);
      ::close(pipeFds[0]);
      if (!data) qWarning().noquote() << "The clipboard's owner did not deliver" << type << "in time; it is not saved";
      else if (!data->isEmpty()) contents.push_back({type, *data});
    }
    return contents;
  }

  bool own(const ClipboardContents& contents) override {
    // onFinished clears the device, and from then on no selection can be set.
    if (!device_) {
      qWarning() << "Cannot set the clipboard: the compositor ended clipboard access";
      return false;
    }
    // Stays null for empty contents, and selecting a null source clears the clipboard.
    typename F::Source* source = nullptr;
    if (!contents.empty()) {
      source = F::source(manager_);
      F::listen(source, &kSourceListener, this);
      // The types have to be announced before the source is selected. They go out in the order of
      // the contents, which a restore thereby keeps.
      for (const auto& format : contents) F::offer(source, format.mimeType.toUtf8().constData());
      // A copy is kept because clients may ask for the data at any time until the source is
      // cancelled.
      sources_[source] = contents;
    }
    // The replaced source stays in sources_ until its cancellation arrives, so requests already
    // under way can still be served.
    owned_ = source;
    F::select(device_, source);
    connection_.flush();
    return true;
  }

 private:
  DataControl(WaylandConnection& connection, typename F::Manager* manager)
      : connection_(connection), manager_(manager), device_(F::device(manager, connection.seat())) {
    // The listener has to be in place before the roundtrip dispatches the first events.
    F::listen(device_, &kDeviceListener, this);
    connection_.roundtrip();  // the current selection arrives when the device is bound
  }

  // Removes the map entry together with the protocol object, so offers_ holds no destroyed offer
  // for the destructor to destroy again.
  void dropOffer(typename F::Offer* offer) {
    if (!offer) return;
    offers_.erase(offer);
    F::destroy(offer);
  }

  static void onDataOffer(void* data, typename F::Device*, typename F::Offer* offer) {
    auto* self = static_cast<DataControl*>(data);
    // Creates an empty type list, so save finds an entry even for an offer that names no types.
    // The types arrive in events of their own, which is why the listener is attached at once.
    self->offers_[offer];
    F::listen(offer, &kOfferListener, self);
  }
  static void onSelection(void* data, typename F::Device*, typename F::Offer* offer) {
    auto* self = static_cast<DataControl*>(data);
    // A new selection makes the previous offer useless. The comparison keeps an offer that is
    // announced again from being destroyed while still in use, and a null offer means that the
    // clipboard is empty.
    if (self->selection_ != offer) self->dropOffer(self->selection_);
    self->selection_ = offer;
  }
  static void onFinished(void* data, typename F::Device*) {
    auto* self = static_cast<DataControl*>(data);
    F::destroy(self->device_);
    // The null device makes own refuse later calls and keeps the destructor from destroying it
    // twice.
    self->device_ = nullptr;
    qWarning() << "The compositor ended clipboard access for this seat";
  }
  // The primary selection (middle-click paste) is left alone.
  static void onPrimarySelection(void* data, typename F::Device*, typename F::Offer* offer) {
    auto* self = static_cast<DataControl*>(data);
    // Dropped at once, since these offers would otherwise pile up in offers_ until the end.
    if (offer && offer != self->selection_) self->dropOffer(offer);
  }
  static void onOfferType(void* data, typename F::Offer* offer, const char* type) {
    auto* self = static_cast<DataControl*>(data);
    auto& types = self->offers_[offer];
    QString name = QString::fromUtf8(type);
    // A type named twice is kept once, or save would fetch and store the same data twice.
    if (!types.contains(name)) types.append(name);
  }
  static void onSend(void* data, typename F::Source* source, const char* type, int32_t fd) {
    auto* self = static_cast<DataControl*>(data);
    // Looked up by source rather than through owned_, so an older source still delivers its own
    // contents.
    const ClipboardContents& contents = self->sources_.at(source);
    auto format = std::find_if(contents.begin(), contents.end(),
                               [&](const ClipboardFormat& candidate) { return candidate.mimeType == type; });
    // An unknown type gets empty data, which closes the pipe instead of leaving the reader
    // waiting. The writer holds its own QByteArray, so a cancellation during the transfer does not
    // take the bytes away.
    PipeWriter::start(fd, format == contents.end() ? QByteArray() : format->data);
  }
  static void onCancelled(void* data, typename F::Source* source) {
    auto* self = static_cast<DataControl*>(data);
    // When source B replaces A, owned_ is already B by the time A is cancelled, so only A's entry
    // goes. If another program takes the clipboard, B itself is cancelled and owned_ becomes null,
    // after which save reads the new owner's offer.
    if (self->owned_ == source) self->owned_ = nullptr;
    self->sources_.erase(source);
    F::destroy(source);
  }

  // The handlers are matched to the events by position, so their order must follow the generated
  // struct. The tables are shared by all instances; the instance itself travels in the data
  // pointer.
  static constexpr typename F::DeviceListener kDeviceListener = {&onDataOffer, &onSelection, &onFinished,
                                                                 &onPrimarySelection};
  static constexpr typename F::OfferListener kOfferListener = {&onOfferType};
  static constexpr typename F::SourceListener kSourceListener = {&onSend, &onCancelled};

  // Held by reference and used in the destructor, so the connection has to outlive this object.
  WaylandConnection& connection_;
  typename F::Manager* manager_;
  typename F::Device* device_;
  // Offers the compositor introduced, with their types in the owner's order.
  std::map<typename F::Offer*, QStringList> offers_;
  typename F::Offer* selection_ = nullptr;
  // Sources this process serves: the current one and older ones not yet cancelled.
  std::map<typename F::Source*, ClipboardContents> sources_;
  typename F::Source* owned_ = nullptr;
};

}  // namespace

std::unique_ptr<DataControlClipboard> DataControlClipboard::create(WaylandConnection& connection) {
  // The ext family is preferred and the wlr one is the fallback. Null tells the caller that the
  // session offers neither.
  std::unique_ptr<Protocol> protocol = DataControl<ExtDataControl>::create(connection);
  if (!protocol) protocol = DataControl<WlrDataControl>::create(connection);
  if (!protocol) return nullptr;
  return std::unique_ptr<DataControlClipboard>(new DataControlClipboard(std::move(protocol)));
}

DataControlClipboard::DataControlClipboard(std::unique_ptr<Protocol> protocol) : protocol_(std::move(protocol)) {}
DataControlClipboard::~DataControlClipboard() = default;

ClipboardContents DataControlClipboard::save() const { return protocol_->save(); }

bool DataControlClipboard::putText(const QString& text) {
  QByteArray utf8 = text.toUtf8();
  ClipboardContents contents;
  // The entries share one byte array, so a long text is not copied for each type.
  for (const char* type : kTextTypes) contents.push_back({type, utf8});
  return protocol_->own(contents);
}

// A refusal cannot be reported from here; own logs it.
void DataControlClipboard::restore(const ClipboardContents& contents) { protocol_->own(contents); }

}  // namespace parlavo
