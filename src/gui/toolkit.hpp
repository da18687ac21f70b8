// The window toolkit operations the controller relies on, on Qt: text fields, the password field,
// the progress bar, the file dialog, UTF-8 conversion, and handing work to the main thread.
#pragma once

#include <QLineEdit>
#include <QProgressBar>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

namespace vtx::gui {

// UTF-8 bytes to a string object and back, content unchanged.
[[nodiscard]] QString StringWithUtf8(const std::string& bytes);
[[nodiscard]] std::string Utf8String(const QString& text);

// The field shows exactly this text.
void SetStringValue(QLineEdit* field, const std::string& text);
// The text typed into a field (the password field included).
[[nodiscard]] std::string StringValue(const QLineEdit* field);

// The bar shows the value, a percentage; values above 100 show as a full bar. The value as given
// is kept in the bar's "doubleValue" property.
void SetDoubleValue(QProgressBar* bar, double value);
[[nodiscard]] double DoubleValue(const QProgressBar* bar);

// A modal open-file dialog that offers only files ending in .bin or .BIN. The chosen file's full
// path, or none when the user cancelled.
using FileChooser = std::function<std::optional<std::string>(QWidget* parent)>;
[[nodiscard]] std::optional<std::string> RunOpenPanel(QWidget* parent);

} // namespace vtx::gui
