// The command-line walk both webvoice and roomvoice parse with: values given either way, and the first
// error ending the walk.
#include "platform/process/OptionWalk.h"

#include <QTest>

using namespace korvel;

// An OptionWalk is stepped through argument lists, and what it accepted is written out as one
// string that each row compares. The loop has the shape a real caller uses: next() moves to an
// option, is() picks the branch, and a typed getter takes the value or records an error. That
// error makes the following next() return false, so the loop needs no check of its own.
class TestOptionWalk : public QObject {
    Q_OBJECT
private slots:
    void walk_data();
    void walk();
    void firstErrorEndsTheWalk();
};

// Options of a made-up program: --name TEXT, --count 1..9, --rate 0..1, --flag.
static QString walkOver(const QStringList& args) {
    // The walk passes over the first argument as the program name, so without it the first option
    // of a row would be lost.
    const QStringList arguments = QStringList{QStringLiteral("prog")} + args;
    OptionWalk w(arguments);
    QStringList seen;
    while (w.next()) {
        if (w.is(QLatin1String("--name"))) {
            QString v;
            // When the value is missing, value() returns false and leaves the error in the walk,
            // so nothing is added here.
            if (w.value(&v)) seen << QStringLiteral("name:") + v;
        } else if (w.is(QLatin1String("--count"))) {
            int n = 0;
            if (w.wholeNumber(&n, 1, 9)) seen << QStringLiteral("count:%1").arg(n);
        } else if (w.is(QLatin1String("--rate"))) {
            double d = 0;
            if (w.number(&d, 0, 1)) seen << QStringLiteral("rate:%1").arg(d);
        } else if (w.is(QLatin1String("--flag"))) {
            seen << QStringLiteral("flag");
        } else {
            w.unknown();
        }
    }
    // An error replaces the whole result: in the row "--flag --name" the accepted flag is dropped
    // and just the message remains.
    return w.error().isEmpty() ? seen.join(QLatin1Char(' ')) : QStringLiteral("error: ") + w.error();
}

void TestOptionWalk::walk_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("result");
    QTest::newRow("nothing") << QStringList{} << QString();
    QTest::newRow("value apart") << QStringList{"--name", "a b"} << "name:a b";
    // The split is at the first equals sign, so later ones stay in the value.
    QTest::newRow("value after =") << QStringList{"--name=x=y"} << "name:x=y";
    // An equals sign with nothing after it gives an empty value, so --flag is not consumed and is
    // walked as an option.
    QTest::newRow("empty value after =") << QStringList{"--name=", "--flag"} << "name: flag";
    // Without an equals sign the next argument is taken whatever it looks like, so here --flag is
    // a name and not an option.
    QTest::newRow("value that looks like an option") << QStringList{"--name", "--flag"} << "name:--flag";
    QTest::newRow("numbers") << QStringList{"--count=3", "--rate", "0.5"} << "count:3 rate:0.5";
    QTest::newRow("missing value") << QStringList{"--flag", "--name"} << "error: --name needs a value";
    QTest::newRow("whole number out of range")
        << QStringList{"--count=10"} << "error: --count needs a whole number from 1 to 9";
    QTest::newRow("not a whole number")
        << QStringList{"--count", "2.5"} << "error: --count needs a whole number from 1 to 9";
    QTest::newRow("number out of range")
        << QStringList{"--rate", "2"} << "error: --rate needs a number from 0 to 1";
    QTest::newRow("unknown, as given") << QStringList{"--bogus=1"} << "error: unknown option --bogus=1";
    QTest::newRow("= only splits options") << QStringList{"-x=1"} << "error: unknown option -x=1";
}

void TestOptionWalk::walk() {
    QFETCH(QStringList, args);
    QFETCH(QString, result);
    QCOMPARE(walkOver(args), result);
}

void TestOptionWalk::firstErrorEndsTheWalk() {
    // A valid option follows the unknown one, so a walk that went on would count 2 below.
    const QStringList arguments{"prog", "--bogus", "--name", "a"};
    OptionWalk w(arguments);
    int options = 0;
    while (w.next()) {
        ++options;
        w.unknown();
    }
    QCOMPARE(options, 1);
    QCOMPARE(w.error(), QStringLiteral("unknown option --bogus"));
    // Calling next() again after the end must not resume at --name.
    QVERIFY(!w.next());
}

QTEST_GUILESS_MAIN(TestOptionWalk)
#include "tst_optionwalk.moc"
