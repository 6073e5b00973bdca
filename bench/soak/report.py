"""What a soak run came to, against its goals: requests by outcome, service after each
fault, the certificates issued, key objects on the token, the processes' resources
and exits."""

import collections
import time

from common import CUT_BY_KILL, is_clear_refusal
from schedule import RECOVERY_GOAL_S, RENEWAL_GOAL_S

INTERVAL_MS = 100
# How far from an answer the served chain may have been seen: the chain is polled
# every 50 ms and answers are counted per 100 ms.
SERVED_TOLERANCE_MS = 1000
# How much of a growth over the first sample the resources may show.
GROWTH_LIMIT = 1.10


def requests(loads, finals, windows):
    """Per load: sent, succeeded, refused with a clear error (by kind), failed
    otherwise (by kind); each failure placed against the fault windows."""
    out = {}
    for load in loads:
        final = finals[load.name]
        refused, otherwise = collections.Counter(), collections.Counter()
        outside, unclear_inside, cut_by_kill = collections.Counter(), collections.Counter(), 0
        episodes = []
        for interval in load.intervals:
            for kind, n in interval["errors"].items():
                (refused if is_clear_refusal(kind) else otherwise)[kind] += n
                window = window_at(windows, load.name, interval["t"])
                if window is None:
                    outside[kind] += n
                    add_to_episode(episodes, windows, load.name, interval["t"], kind, n)
                elif window.kind == "sigkill_restart" and kind in CUT_BY_KILL:
                    cut_by_kill += n
                elif not is_clear_refusal(kind):
                    unclear_inside[f"{kind} in {window.kind}"] += n
        # Requests still unanswered at the end of the run are lost. Those the open loop
        # never sent (every channel busy when the run ended) are not the service's.
        by_kind = final.get("errors_by_kind", {})
        if by_kind.get("unfinished"):
            otherwise["unfinished"] += by_kind["unfinished"]
            outside["unfinished"] += by_kind["unfinished"]
        ok = sum(i["ok"] for i in load.intervals)
        out[load.name] = {
            "instance": load.instance, "rate_rps": round(load.rate, 1),
            "sent": ok + sum(refused.values()) + sum(otherwise.values()),
            "not_sent_by_the_end": by_kind.get("backlog", 0),
            "succeeded": ok, "refused_clearly": dict(refused),
            "failed_otherwise": dict(otherwise), "failures_outside_fault_windows": dict(outside),
            "failures_outside_fault_windows_episodes": episodes[:EPISODES_KEPT],
            "unclear_failures_inside_fault_windows": dict(unclear_inside),
            "cut_by_sigkill": cut_by_kill,
            "error_samples": final.get("error_samples", {}),
            "latency_ms": {k: final.get(k) for k in ("p50_ms", "p99_ms", "p999_ms", "max_ms")},
            "resent_on_new_connection": final.get("resent_on_new_connection", 0)}
    return out


def window_at(windows, load_name, t_ms):
    """The fault window that a failure counted in the interval starting at `t_ms`
    belongs to: from injection to the recovery goal after clearing; of several, the
    one injected last."""
    found = None
    for window in windows:
        if load_name not in window.loads or window.clear_ms is None:
            continue
        if window.start_ms - INTERVAL_MS <= t_ms <= window.clear_ms + RECOVERY_GOAL_S * 1000:
            found = window
    return found


# Failures outside the fault windows less than this far apart belong to one episode;
# the first EPISODES_KEPT episodes of each load are reported.
EPISODE_GAP_MS = 1000
EPISODES_KEPT = 20


def add_to_episode(episodes, windows, load_name, t_ms, kind, n):
    """Counts `n` failures of `kind` in the interval at `t_ms` in the episode of
    failures outside the windows that it continues, or in a new one."""
    if not episodes or t_ms - episodes[-1]["to_ms"] > EPISODE_GAP_MS:
        episodes.append({"from_ms": t_ms, "to_ms": t_ms, "failures": {},
                         "after": last_window_before(windows, load_name, t_ms)})
    episode = episodes[-1]
    episode["to_ms"] = t_ms + INTERVAL_MS
    episode["failures"][kind] = episode["failures"].get(kind, 0) + n


def last_window_before(windows, load_name, t_ms):
    """The last fault that could interrupt the load before `t_ms`, and how long before
    it cleared."""
    before = [w for w in windows if load_name in w.loads and w.clear_ms and w.start_ms <= t_ms]
    if not before:
        return None
    w = before[-1]
    return {"kind": w.kind, "cleared_s_before": (t_ms - w.clear_ms) / 1000}


def longest_stretch_ms(load, since_ms, until_ms):
    """The longest time without a success between `since_ms` (a fault's clearing)
    and `until_ms`, at the timeline's resolution."""
    longest, previous_end = 0, since_ms
    for interval in load.intervals:
        if interval["t"] + INTERVAL_MS <= since_ms or not interval["ok"]:
            continue
        if interval["t"] >= until_ms:
            break
        longest = max(longest, interval["t"] - previous_end)
        previous_end = interval["t"] + INTERVAL_MS
    if previous_end < until_ms:
        longest = max(longest, until_ms - previous_end)
    return max(longest, 0)


def faults(windows, loads, end_ms):
    """Each window with the longest stretch without success after it cleared (over
    the loads it could interrupt, up to the next fault that could interrupt them)."""
    by_name = {l.name: l for l in loads}
    out = []
    for window in windows:
        entry = window.to_json()
        if window.clear_ms is not None and window.loads:
            stretches = {}
            for name in window.loads:
                later = [w.start_ms for w in windows
                         if w.start_ms > window.clear_ms and name in w.loads]
                horizon = min([end_ms, window.clear_ms + 60_000, *later])
                stretches[name] = longest_stretch_ms(by_name[name], window.clear_ms, horizon) / 1000
            entry["longest_stretch_without_success_s"] = stretches
            entry["recovery_s"] = max(stretches.values())
        out.append(entry)
    return out


def certificates(loads, finals, chains):
    """Every success was verified by the load generator; here each intermediate that
    signed one is also checked to be the one its instance served at the time. One that
    no poll saw counts as served when the instance's chain changed between two polls
    at that time (counted apart): it served for less than a poll's interval."""
    verified = sum(i["ok"] for l in loads for i in l.intervals)
    not_served, between_polls, samples = 0, 0, []
    for load in loads:
        for interval in load.intervals:
            for seen in interval.get("intermediates", []):
                if chains.served_near(load.instance, seen, interval["t"], SERVED_TOLERANCE_MS):
                    continue
                if (seen not in chains.served[load.instance] and
                        chains.changed_near(load.instance, interval["t"], SERVED_TOLERANCE_MS)):
                    between_polls += 1
                else:
                    not_served += 1
                    if len(samples) < 5:
                        samples.append({"load": load.name, "t_ms": interval["t"],
                                        "intermediate": seen,
                                        "served": chains.served[load.instance].get(seen, [])})
    failed = collections.Counter()
    for load in loads:
        for interval in load.intervals:
            for kind, n in interval["errors"].items():
                if kind.startswith(("certificate_", "intermediate_")):
                    failed[kind] += n
    intermediates = {}
    for load in loads:
        for fp, info in finals[load.name].get("intermediates", {}).items():
            intermediates.setdefault(fp, info)
    return {"verified": verified, "failed_verification": dict(failed),
            "intervals_signed_by_an_intermediate_not_served": not_served,
            "intervals_signed_by_an_intermediate_served_between_polls": between_polls,
            "not_served_samples": samples, "intermediates_seen": len(intermediates)}


# Runs shorter than this have no samples after their first minute to compare.
RESOURCES_ASSESSED_S = 180


def resources(samples, instances, run_start_ms, run_end_ms, settle_ms):
    """Start (the first sample after the settling time), middle and end (the last one
    under load) samples."""
    out = {}
    middle_ms = run_start_ms + (run_end_ms - run_start_ms) // 2
    for instance in instances:
        mine = [s for s in samples if s["instance"] == instance.name]
        start = next((s for s in mine if s["t_ms"] >= run_start_ms + settle_ms), None)
        middle = next((s for s in mine if s["t_ms"] >= middle_ms), None)
        under_load = [s for s in mine if s["t_ms"] <= run_end_ms]
        end = under_load[-1] if under_load else None
        entry = {"start": start, "middle": middle, "end": end}
        for key in ("rss_kib", "fds"):
            if start and middle and end:
                entry[f"{key}_growth"] = round(max(middle[key], end[key]) / start[key], 3)
        entry["exits"] = instance.processes
        entry["samples"] = [{k: s[k] for k in ("t_ms", "pid", "rss_kib", "fds", "threads")}
                            for s in mine]
        out[instance.name] = entry
    return {"growth_assessed": (run_end_ms - run_start_ms) / 1000 >= RESOURCES_ASSESSED_S,
            "instances": out}


def goals(report):
    """Each goal with whether the run met it and the figures that say so."""
    checks = []

    def check(name, met, detail):
        checks.append({"goal": name, "met": bool(met), "detail": detail})

    reqs = report["requests"]
    outside = {n: r["failures_outside_fault_windows"] for n, r in reqs.items()
               if r["failures_outside_fault_windows"]}
    unclear = {n: r["unclear_failures_inside_fault_windows"] for n, r in reqs.items()
               if r["unclear_failures_inside_fault_windows"]}
    certs = report["certificates"]
    check("no request lost or answered wrongly: every failure is a clear error inside a "
          "fault window", not outside and not unclear and not certs["failed_verification"]
          and not certs["intervals_signed_by_an_intermediate_not_served"],
          {"outside_windows": outside, "unclear_inside_windows": unclear,
           "certificates_failing_verification": certs["failed_verification"],
           "signed_by_an_intermediate_not_served":
               certs["intervals_signed_by_an_intermediate_not_served"]})
    slow = [(f["kind"], f["target"], f["recovery_s"]) for f in report["faults"]
            if f.get("recovery_s", 0) > RECOVERY_GOAL_S + INTERVAL_MS / 1000]
    check(f"service back within {RECOVERY_GOAL_S} s of each fault clearing", not slow,
          {"slower": slow})
    renewals = [f for f in report["faults"] if f["kind"].endswith("renewal")]
    late = [(f["kind"], f["target"], f.get("renewed_after_s")) for f in renewals
            if f.get("renewal_failed") and
            (f.get("renewed_after_s") is None or f["renewed_after_s"] > RENEWAL_GOAL_S)]
    check(f"intermediate renewed within {RENEWAL_GOAL_S} s of a refused renewal clearing",
          not late, {"late": late, "refusals_that_hit": sum(1 for f in renewals
                                                           if f.get("renewal_failed"))})
    tokens = report["token_objects"]
    leaks = [p for p in tokens["after_each_phase"] if p["objects"] > p["expected_at_most"]]
    check("no leaked key objects on the token", not leaks and tokens["after_stop"] == 0,
          {"phases_over": leaks, "after_stop": tokens["after_stop"]})
    processes = report["processes"]["instances"]
    grown = {n: {k: r[k] for k in ("rss_kib_growth", "fds_growth")
                 if r.get(k) and r[k] > GROWTH_LIMIT}
             for n, r in processes.items()}
    grown = {n: g for n, g in grown.items() if g}
    measured = all("rss_kib_growth" in r for r in processes.values())
    name = f"memory and descriptors within {round((GROWTH_LIMIT - 1) * 100)}% of the start"
    if report["processes"]["growth_assessed"]:
        check(name, measured and not grown, {"over": grown, "measured": measured})
    else:
        check(name, True, {"assessed": False,
                           "why": f"runs under {RESOURCES_ASSESSED_S} s have no first minute "
                                  "to start from"})
    exits = [e for r in processes.values() for e in r["exits"] if not e["expected"]]
    check("no exit other than the injected SIGKILL", not exits, {"unexpected": exits})
    bad = {k: {o: n for o, n in c.items() if o in ("server_error", "timeout")}
           for k, c in report["bad_clients"]["outcomes"].items() if not k.startswith("slow_")}
    bad = {k: v for k, v in bad.items() if v}
    check("malformed and abandoned requests get no server error and no silence", not bad,
          {"offending": bad, "samples": report["bad_clients"]["unexpected_samples"]})
    return checks


def clock(t_ms):
    """A wall-clock time of the run, to the tenth of a second (as the log shows it)."""
    return time.strftime("%H:%M:%S", time.localtime(t_ms / 1000)) + f".{t_ms % 1000 // 100}"


def table(report):
    """The report as text."""
    lines = [f"soak: {report['duration_s']:.0f} s at {report['rate']['total_rps']:.1f} requests "
             f"a second (saturation {report['rate']['saturation_rps']}), intermediates living "
             f"{report['intermediate_lifetime_s']} s; load average before "
             f"{report['machine']['load_before']}, after {report['machine']['load_after']}", ""]
    lines.append(f"{'load':<10}{'sent':>9}{'ok':>9}{'refused':>9}{'other':>7}{'p50 ms':>9}"
                 f"{'p99 ms':>9}{'max ms':>9}  refusals by kind")
    for name, r in report["requests"].items():
        refused = sum(r["refused_clearly"].values())
        other = sum(r["failed_otherwise"].values())
        lat = r["latency_ms"]
        kinds = ", ".join(f"{k} {n}" for k, n in sorted(r["refused_clearly"].items()))
        lines.append(f"{name:<10}{r['sent']:>9}{r['succeeded']:>9}{refused:>9}{other:>7}"
                     f"{lat['p50_ms'] or 0:>9.2f}{lat['p99_ms'] or 0:>9.1f}{lat['max_ms'] or 0:>9.0f}"
                     f"  {kinds}")
        if r["failed_otherwise"]:
            lines.append(f"{'':<10}failed otherwise: {r['failed_otherwise']} "
                         f"(cut by SIGKILL {r['cut_by_sigkill']})")
        for episode in r["failures_outside_fault_windows_episodes"]:
            after = episode["after"]
            since = (f" after {after['kind']} cleared {after['cleared_s_before']:.1f} s before"
                     if after else "")
            lines.append(f"{'':<10}outside the windows {clock(episode['from_ms'])}-"
                         f"{clock(episode['to_ms'])}: {episode['failures']}{since}")
    lines += ["", f"{'fault':<32}{'times':>6}{'longest stretch without success s':>36}"]
    by_kind = collections.OrderedDict()
    for f in report["faults"]:
        by_kind.setdefault(f["kind"], []).append(f)
    for kind, entries in by_kind.items():
        stretch = max((f.get("recovery_s", 0) for f in entries), default=0)
        extra = ""
        renewed = [f["renewed_after_s"] for f in entries if "renewed_after_s" in f]
        if renewed:
            extra = f"  renewed {max(renewed):.1f} s after clearing at the latest"
        if kind == "control_plane_stall":
            extra = f"  client gave up: {sum(1 for f in entries if f.get('gave_up'))}"
        lines.append(f"{kind:<32}{len(entries):>6}{stretch:>36.1f}{extra}")
    certs = report["certificates"]
    tokens = report["token_objects"]
    lines += ["", f"certificates verified {certs['verified']}, failed {certs['failed_verification']}, "
                  f"intermediates {certs['intermediates_seen']} ("
                  f"{certs['intervals_signed_by_an_intermediate_served_between_polls']} intervals "
                  f"signed by one served between two polls), renewals {report['renewals']}",
              f"key objects on the token: at most {tokens['max_after_phase']} after a phase "
              f"({len(tokens['after_each_phase'])} phases), {tokens['after_stop']} after stop", ""]
    lines.append(f"{'instance':<10}{'':>8}{'rss KiB':>10}{'fds':>6}{'threads':>9}")
    for name, r in report["processes"]["instances"].items():
        for when in ("start", "middle", "end"):
            s = r.get(when)
            if s:
                lines.append(f"{name:<10}{when:>8}{s['rss_kib']:>10}{s['fds']:>6}{s['threads']:>9}")
        exits = ", ".join(f"{e['reason']}" for e in r["exits"])
        lines.append(f"{name:<10}exits: {exits}")
    lines += ["", "goals:"]
    for g in report["goals"]:
        lines.append(f"  [{'met' if g['met'] else 'MISSED'}] {g['goal']}")
        if not g["met"]:
            lines.append(f"          {g['detail']}")
    return "\n".join(lines)
