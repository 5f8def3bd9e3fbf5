// The C entry point a host uses to create the control chat from libpalcast.so.
#pragma once

class QWidget;

extern "C" {
// Creates a chat under `parent` from a settings text of "key=value" lines (UTF-8, may be null; see
// parseChatSettings). Returns null when the settings are bad, with the reason in errorBuffer when given.
// The control runs its creation before returning; delete it with deleteLater().
QWidget* palcast_create_chat(QWidget* parent, const char* settings, char* errorBuffer, int errorBufferSize);
}
