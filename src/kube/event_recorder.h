// Kubernetes events about objects, written in the background so that a slow or
// failing API server never holds up a reconcile.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "kube/client.h"
#include "kube/objects.h"
#include "log/logger.h"

namespace morwick::kube {

// Sends queued events; one per manager. Events beyond the queue's capacity are
// dropped with a log line.
// Thread safety: safe for concurrent use; Run is called once.
class EventSink {
 public:
  EventSink(std::shared_ptr<Client> client, log::Logger logger, size_t capacity = 1000,
            const base::Clock& clock = base::SystemClock());

  void Enqueue(Event event);
  // Sends events until `ctx` ends.
  void Run(const base::Context& ctx);

 private:
  const std::shared_ptr<Client> client_;
  const log::Logger logger_;
  const size_t capacity_;
  const base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
};

// Records events as one component ("cert-manager", "kubernetes-csr").
// Thread safety: safe for concurrent use.
class EventRecorder {
 public:
  EventRecorder(std::shared_ptr<EventSink> sink, std::string component, std::string host,
                const base::Clock& clock = base::SystemClock());

  // `type` is "Normal" or "Warning".
  void Record(const ObjectReference& object, const std::string& type, const std::string& reason,
              const std::string& message) const;

 private:
  const std::shared_ptr<EventSink> sink_;
  const std::string component_;
  const std::string host_;
  const base::Clock& clock_;
};

}  // namespace morwick::kube
