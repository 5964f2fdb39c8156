/*
 * Turns widget events into telemetry points through one filter installed on the application
 * object. Install drops any earlier hooks and makes the new filter a child of the application, so
 * it is deleted with it; a guarded pointer then clears itself. The filter records a spontaneous
 * left press on a widget that has a nonzero control id, and a program-made show of a tooltip,
 * dialog or page. It also records a program-made hide of a dialog or page that was hidden itself.
 */
#include "ui/TelemetryHooks.h"

#include "telemetry/KVMetric.h"
#include "ui/StackedDialog.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>

namespace ui {

namespace {

// Becomes null on its own once the hooks object is deleted, whether by Remove or along with the
// application.
QPointer<CTelemetryHooks> g_installed;

constexpr qsizetype kMaxWindowText = 255;

} // namespace

CTelemetryHooks::CTelemetryHooks(CKVMetric& metric, QObject* parent)
    : QObject(parent), m_metric(metric) {}

bool CTelemetryHooks::Install(CKVMetric& metric) {
    Remove();
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        return false;
    }
    g_installed = new CTelemetryHooks(metric, app);
    app->installEventFilter(g_installed);
    return true;
}

void CTelemetryHooks::Remove() {
    if (g_installed) {
        if (QCoreApplication* app = QCoreApplication::instance()) {
            app->removeEventFilter(g_installed);
        }
        // Deleting it also clears g_installed, so a second Remove does nothing.
        delete g_installed.data();
    }
}

std::string CTelemetryHooks::WindowText(const QWidget* widget) {
    QString text = widget->windowTitle();
    if (text.size() > kMaxWindowText) {
        qsizetype length = kMaxWindowText;
        // For example, a 300-unit title whose unit at index 254 starts a surrogate pair is cut to
        // 254 units rather than 255.
        if (text.at(length - 1).isHighSurrogate()) {
            --length;
        }
        text.truncate(length);
    }
    return text.toStdString();
}

bool CTelemetryHooks::IsDialogWindow(const QWidget* widget) {
    return qobject_cast<const QDialog*>(widget) != nullptr ||
           dynamic_cast<const TStackedPage*>(widget) != nullptr;
}

bool CTelemetryHooks::eventFilter(QObject* watched, QEvent* event) {
    if (!watched->isWidgetType()) {
        return false;
    }
    auto* widget = static_cast<QWidget*>(watched);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        // A press the child ignored travels on to its parents as a copy
        // that is no longer spontaneous; only the first one counts.
        const auto* mouse = static_cast<const QMouseEvent*>(event);
        if (!event->spontaneous() || mouse->button() != Qt::LeftButton) {
            break;
        }
        // A widget without this property reads as 0, so it records nothing.
        const int id = widget->property("ombraControlId").toInt();
        if (id != 0) {
            m_metric.RecordDataPoint(id, "Clicked");
        }
        break;
    }
    case QEvent::Show:
        // Only shows that the program itself asked for are recorded.
        if (event->spontaneous()) {
            break;
        }
        if (widget->windowType() == Qt::ToolTip) {
            const auto* label = qobject_cast<const QLabel*>(widget);
            m_metric.RecordDataPoint(label ? label->text().toStdString() : WindowText(widget),
                                     "TTN_SHOW");
        } else if (IsDialogWindow(widget)) {
            m_metric.RecordDataPoint(WindowText(widget), "Entered");
        }
        break;
    case QEvent::Hide:
        // A window hidden along with its parent was not hidden itself.
        if (!event->spontaneous() && widget->isHidden() && IsDialogWindow(widget)) {
            m_metric.RecordDataPoint(WindowText(widget), "Exited");
        }
        break;
    default:
        break;
    }
    return false;
}

} // namespace ui
