// The operator's line for a listener that could not be had, in the programs' language.
#pragma once

#include <QString>

namespace korvel::net {

// Why a listen failed, for the common causes: in use, permission, bad address or port; otherwise the
// system's description in brackets after a general text.
QString listenFailureReason(int netError, const QString& description);

// "<listener>无法监听端口 <port>：<reason>", e.g. "网页服务无法监听端口 8080：端口已被其他程序占用".
QString listenFailureLine(const QString& listener, int port, int netError, const QString& description);

} // namespace korvel::net
