#pragma once
// Clipboard is the text inserter's view of the session clipboard: save every format as bytes, put a
// text, put saved contents back. SystemClipboard is Qt's clipboard of the running QGuiApplication.
// Main thread only.

#include <QByteArray>
#include <QString>

#include <vector>

namespace parlavo {

struct ClipboardFormat {
  QString mimeType;
  QByteArray data;
  bool operator==(const ClipboardFormat&) const = default;
};
// Every format of the clipboard's data in the owner's order; empty for an empty clipboard.
using ClipboardContents = std::vector<ClipboardFormat>;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The current contents, each format's data requested now; formats delivering no data are left out.
  virtual ClipboardContents save() const = 0;
  // Replaces the contents with `text` as plain text. Returns false when the session did not let this
  // process own the clipboard.
  virtual bool putText(const QString& text) = 0;
  // Replaces the contents with `contents`; empty contents leave the clipboard empty.
  virtual void restore(const ClipboardContents& contents) = 0;
};

class SystemClipboard final : public Clipboard {
 public:
  ClipboardContents save() const override;
  bool putText(const QString& text) override;
  void restore(const ClipboardContents& contents) override;
};

}  // namespace parlavo
