// The text object of a base form: one string list that lives as long as the form's text object.
#pragma once

#include <QStringList>

class TFmtTxtObj
{
public:
    TFmtTxtObj() = default;
    virtual ~TFmtTxtObj() = default;

    QStringList Lines;
};
