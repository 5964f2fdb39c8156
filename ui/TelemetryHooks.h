#pragma once

#include <QObject>

class CKVMetric;
class QWidget;

namespace ui {

// Feeds the telemetry recorder from the GUI's own events, watched for the
// whole application: a page or dialog that is shown or hidden records its
// window text with "Entered" or "Exited", a left click on a control that has
// a control id records the id with "Clicked", and a tooltip that appears
// records its text with "TTN_SHOW".
//
// Only events that come from the windowing system or from the program's own
// show and hide calls count: a click handed on to a parent after the child
// ignored it, or a page hidden only because its dialog closed, is not a new
// event of its own.
class CTelemetryHooks : public QObject {
public:
    explicit CTelemetryHooks(CKVMetric& metric, QObject* parent = nullptr);

    // Installs the hooks for the running application, replacing hooks
    // installed before; they stay until the application object is gone.
    // False when no application object exists yet.
    static bool Install(CKVMetric& metric);
    // Removes the installed hooks, if any.
    static void Remove();

    // The text a window is recorded with: its title, at most 255 UTF-16
    // code units, never cut inside a surrogate pair.
    static std::string WindowText(const QWidget* widget);
    // Pages and dialogs: the windows whose visits are recorded.
    static bool IsDialogWindow(const QWidget* widget);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CKVMetric& m_metric;
};

} // namespace ui
