"""The bed's report: a table per host, then what each scenario found."""


def table(rows):
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(rows[0]))]
    return "\n".join("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip() for r in rows)


def render(bed, description, opts, outcomes, structure, timings):
    lines = [f"Test bed: {description or f'{len(bed.hosts)} hosts, not built'}"]
    ping_head = f"ping ({opts.probes} probes, --json)"
    rows = [("host", "address", f"deliver ({opts.count})", ping_head, "ssm", "mld", "role",
             "note")]
    for h in bed.hosts:
        rows.append((h.name, h.address, h.cells.get("deliver", "-"), h.cells.get("ping", "-"),
                     h.cells.get("ssm", "-"), h.cells.get("mld", "-"), ", ".join(h.roles) or "-",
                     h.cells.get("note", "")))
    lines += ["", table(rows), ""]
    for o in outcomes:
        verdict = "FAILED" if o.failures else "ok"
        lines.append(f"{o.name}: {verdict} ({o.seconds:.1f} s)")
        lines += [f"  {d}" for d in o.details]
        lines += [f"  FAILED: {f}" for f in o.failures]
    lines.append("")
    lines.append("Containment, inside the bed:")
    if structure:
        failures, summary = structure
        lines.append(f"  {summary}")
        lines += [f"  FAILED: {f}" for f in failures]
    else:
        lines.append("  not checked: the bed was not built")
    lines.append("")
    lines.append("Times: " + ", ".join(f"{k} {v:.1f} s" for k, v in timings.items()))
    return "\n".join(lines)
