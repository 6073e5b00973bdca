/*
 * Builds events on the caller's thread and writes them to the API server on another. Record fills
 * in an Event and puts it in the sink's bounded queue, which mu_ guards; Run takes events out in
 * order and creates them with the lock released, so a slow server does not block Record.
 */
#include "kube/event_recorder.h"

#include "base/format.h"
#include "kube/json_fields.h"

namespace morwick::kube {

EventSink::EventSink(std::shared_ptr<Client> client, log::Logger logger, size_t capacity,
                     const base::Clock& clock)
    : client_(std::move(client)), logger_(std::move(logger)), capacity_(capacity), clock_(clock) {}

void EventSink::Enqueue(Event event) {
  std::lock_guard lock(mu_);
  // A full queue refuses the new event and keeps the older ones: with capacity 1000, the 1001st
  // waiting event is dropped.
  if (queue_.size() >= capacity_) {
    logger_.Error(nullptr, "event queue full; dropping event", "reason", event.reason, "object",
                  event.involved_object.name);
    return;
  }
  queue_.push_back(std::move(event));
  cv_.notify_one();
}

void EventSink::Run(const base::Context& ctx) {
  base::AfterDoneRegistration wake = ctx.AfterDone([this] {
    // Without the lock, the notification could fall between Run's test of the condition and its
    // sleep, and be missed.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  while (true) {
    Event event;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return ctx.Done() || !queue_.empty(); });
      // Tested before the queue is used, so events still waiting at shutdown are not sent.
      if (ctx.Done()) return;
      event = std::move(queue_.front());
      queue_.pop_front();
    }
    const std::string ns = event.metadata.ns;
    base::Result<nlohmann::json> created =
        client_->Create(ctx, EventResource(), ns, event.ToJson());
    // The event has left the queue, so a failed write is logged and not retried.
    if (!created && !ctx.Done()) {
      logger_.Error(created.error(), "unable to write event", "reason", event.reason, "object",
                    event.involved_object.name);
    }
  }
}

EventRecorder::EventRecorder(std::shared_ptr<EventSink> sink, std::string component,
                             std::string host, const base::Clock& clock)
    : sink_(std::move(sink)),
      component_(std::move(component)),
      host_(std::move(host)),
      clock_(clock) {}

void EventRecorder::Record(const ObjectReference& object, const std::string& type,
                           const std::string& reason, const std::string& message) const {
  const base::TimePoint now = clock_.Now();
  Event event;
  // Events of cluster-scoped objects live in the "default" namespace.
  event.metadata.ns = object.ns.empty() ? "default" : object.ns;
  // The time in hexadecimal nanoseconds tells repeated events about one object apart: "web" at 255
  // ns after the epoch gives "web.ff".
  event.metadata.name = base::Sprintf(
      "%s.%x", object.name,
      static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()));
  event.involved_object = object;
  event.type = type;
  event.reason = reason;
  event.message = message;
  event.component = component_;
  event.host = host_;
  event.timestamp = FormatTime(now);
  sink_->Enqueue(std::move(event));
}

}  // namespace morwick::kube
