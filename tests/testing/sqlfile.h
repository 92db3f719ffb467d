#pragma once

// The statements of an SQL file such as tests/data/erp_schema.sql: separated by ";", with
// "--" comment lines left out and empty statements skipped.

#include <QFile>
#include <QString>
#include <stdexcept>
#include <string>
#include <vector>

namespace lembrix::testbed {

inline std::vector<std::string> sqlFileStatements(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("cannot read " + path);
    }
    std::vector<std::string> statements;
    for (const auto& statement : QString::fromUtf8(file.readAll()).split(';')) {
        QString sql;
        for (const auto& line : statement.split('\n')) {
            if (!line.trimmed().startsWith("--")) {
                sql += line + '\n';
            }
        }
        if (!sql.trimmed().isEmpty()) {
            statements.push_back(sql.toStdString());
        }
    }
    return statements;
}

}  // namespace lembrix::testbed
