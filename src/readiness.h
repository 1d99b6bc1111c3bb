// Tells systemd (Type=notify) when the service is ready and when it stops.
// Only this unit knows libsystemd. Without NOTIFY_SOCKET in the environment,
// that is when systemd did not start the service, both do nothing.
#pragma once

// "READY=1": call once every listener is bound.
void notifyReady();

// "STOPPING=1": call when shutting down begins.
void notifyStopping();
