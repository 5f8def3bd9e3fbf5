// Detects a running copy of roomhost for the same program folder.
#pragma once

#include <QString>

namespace korvel::roomhost {

class SingleCopyGuard {
public:
    explicit SingleCopyGuard(const QString& programFolder);
    ~SingleCopyGuard();
    SingleCopyGuard(const SingleCopyGuard&) = delete;
    SingleCopyGuard& operator=(const SingleCopyGuard&) = delete;

    // True when this copy is the only one; false when another copy holds the guard.
    bool acquire();
    QString lockPath() const { return m_path; }

private:
    QString m_path;
    int m_fd = -1;
};

} // namespace korvel::roomhost
