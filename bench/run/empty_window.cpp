// The reference for start-up time: a Qt Widgets program that shows one empty window of the
// installer's size and runs its event loop. With --text the window shows one line of text, so
// that Qt loads its font database, as every window with text must.
#include <QApplication>
#include <QLabel>
#include <QWidget>
#include <cstring>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.resize(660, 380);
    window.setWindowTitle(QStringLiteral("empty"));
    if (argc > 1 && std::strcmp(argv[1], "--text") == 0)
        (new QLabel(QStringLiteral("Text"), &window))->move(16, 12);
    window.show();
    return application.exec();
}
