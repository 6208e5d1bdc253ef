#pragma once
// LoginItem is the switch that starts Parlavo when the user logs in; AutostartEntry is the desktop's
// form of it, an XDG autostart entry (~/.config/autostart/parlavo.desktop). Main thread only.

#include <QString>

#include <stdexcept>

namespace parlavo {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual bool isEnabled() const = 0;
  // Both throw std::runtime_error with the message a user needs when the change cannot be made.
  virtual void registerItem() = 0;
  virtual void unregisterItem() = 0;
};

class AutostartEntry final : public LoginItem {
 public:
  // The entry in the user's autostart folder starting this program.
  AutostartEntry();
  // The entry at `path` starting `program`.
  AutostartEntry(QString path, QString program);

  // True when the entry exists and is not switched off (Hidden=true, X-GNOME-Autostart-enabled=false).
  bool isEnabled() const override;
  void registerItem() override;
  void unregisterItem() override;
  const QString& path() const { return path_; }

  // `program` as one argument of a desktop entry's Exec key: quoted, with the characters the quoting
  // reserves escaped, so that spaces or shell characters in the path stay part of it.
  static QString execArgument(const QString& program);

 private:
  QString path_;
  QString program_;
};

}  // namespace parlavo
