#pragma once
// The audio host's cards in PipeWire: while a PipeWire daemon answers, each
// card of the host is a sink node that programs play into and a source node
// that programs record from, named as the card table names the card (node
// name the card's UID, the source's with ".source" appended; description
// the card's name), with the card's channels (FL FR for two, AUX0… beyond)
// at the card's nominal rate. Each node's process callback runs the card's
// cycle for its direction, so the card follows the graph's clock instead of
// the host's own timer; when the daemon goes away the cards fall back to
// that timer, and they come back into the graph when a daemon answers again.

#include "kp_audiohost.h"

#include <functional>
#include <memory>
#include <string>

namespace audiohost {

class PipeWireCards {
  public:
    PipeWireCards(AudioHost& host, std::function<void(const std::string&)> log);
    // Removes the nodes and hands the cards back to the host's clock.
    ~PipeWireCards();
    PipeWireCards(const PipeWireCards&) = delete;
    PipeWireCards& operator=(const PipeWireCards&) = delete;

    // The host's control thread, every turn of its loop: connects when a
    // daemon answers (tried at most once a second), and takes the cards out
    // of a graph whose daemon went away.
    void poll();
    // True while the cards are nodes of a graph.
    bool connected() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace audiohost
