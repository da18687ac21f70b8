// The toolkit operations on Qt Widgets.
#include "gui/toolkit.hpp"

#include <QFileDialog>
#include <QVariant>

#include <algorithm>
#include <cmath>

namespace vtx::gui {

QString StringWithUtf8(const std::string& bytes) {
    // The explicit length keeps zero bytes inside the text, where a plain C string would end.
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string Utf8String(const QString& text) {
    return text.toUtf8().toStdString();
}

void SetStringValue(QLineEdit* field, const std::string& text) {
    field->setText(StringWithUtf8(text));
}

std::string StringValue(const QLineEdit* field) {
    return Utf8String(field->text());
}

void SetDoubleValue(QProgressBar* bar, double value) {
    // The raw value goes into the property because the bar itself holds only a clamped whole
    // number.
    bar->setProperty("doubleValue", value);
    const double shown = std::clamp(value, 0.0, 100.0);
    // Rounded down so the bar is not full early: 99.9 shows as 99, and 120, clamped first, as 100.
    bar->setValue(static_cast<int>(std::floor(shown)));
}

double DoubleValue(const QProgressBar* bar) {
    // A bar that was never given a value has no such property, which reads as 0.0.
    return bar->property("doubleValue").toDouble();
}

std::optional<std::string> RunOpenPanel(QWidget* parent) {
    QFileDialog dialog(parent, QObject::tr("Choose the firmware file"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(QObject::tr("Firmware images (*.bin *.BIN)"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    return Utf8String(dialog.selectedFiles().front());
}

} // namespace vtx::gui
