// The toolkit's floor for a first page: a bare Qt Widgets program that shows
// one label and ends once the window has been shown and its first events
// handled. download_bench times it from start to exit beside the setup's
// start to its first page.
#include <QApplication>
#include <QLabel>
#include <QTimer>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QLabel label(QStringLiteral("Welcome"));
    label.resize(675, 475);
    label.show();
    QTimer::singleShot(0, &application, &QApplication::quit);
    return application.exec();
}
