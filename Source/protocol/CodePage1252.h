// The program's 8-bit code page, Windows-1252, in both directions.
//
// Every byte has a character: the five bytes that Windows-1252 leaves undefined (0x81, 0x8D,
// 0x8F, 0x90, 0x9D) stand for the control characters of the same value, so that
// FromAnsi(ToAnsi(x)) never loses a byte. A character that the code page cannot hold becomes "?".
#pragma once

#include <QByteArray>
#include <QString>

// An 8-bit text in the program's code page.
using AnsiString = QByteArray;

AnsiString ToAnsi(const QString &text);
// ToAnsi of Size characters of UTF-16 into Dst (room for Size bytes): the bytes written.
qsizetype ToAnsiInto(const char16_t *wide, qsizetype size, char *dst);
// ToAnsi(QString::fromUtf8(utf8)), in one pass over the bytes where they are well formed.
AnsiString Utf8ToAnsi(QByteArrayView utf8);
// Utf8ToAnsi(utf8) into Ansi and FromAnsi of it into Text, in one pass.
void Utf8ToAnsiText(QByteArrayView utf8, AnsiString &Ansi, QString &Text);
QString FromAnsi(const AnsiString &text);
QString FromAnsi(const char *data, qsizetype size);

// The character of one byte of the code page.
QChar AnsiChar(unsigned char byte);
