// The descriptor budget of a process that relays connections.
#pragma once

namespace ftptunnel {

// Raises the soft limit on open descriptors to the hard limit. Each relayed connection holds two descriptors, and
// the usual soft limit of 1024 would stop a relay at about 500 connections while the hard limit allows far more.
// Asio waits with epoll, so descriptors above 1024 are safe. A failure leaves the limit as it was.
void raise_descriptor_limit();

}  // namespace ftptunnel
