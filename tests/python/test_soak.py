"""The fault soak at its short length (`make soak` runs it long and prints the figures): restarts,
an impaired network, a blackout, flat memory, threads and descriptors, and a hostile member."""

import soak_scenarios as soak


async def test_rooms_rejoin_with_their_state_after_graceful_and_crash_restarts(tls_files):
    figures = await soak.restarts(tls_files, count=4)
    # Every restart was followed by a rejoin of all four rooms with their state (checked inside).
    assert [len(figures["rejoin_ms"][k]) for k in ("graceful", "crash")] == [2, 2], figures
    assert figures["messages_received"] > 0, figures
    sockets = figures["sockets"]
    # Messages sent on live sessions all arrive; after a rejoin, each client's two sockets of the
    # session before fail with exactly "socket closed"; sends around the restarts either go or
    # fail with that text.
    assert sockets["sent_on_live_sessions"] > 0 and sockets["live_send_errors"] == [], sockets
    assert sockets["arrived"] == sockets["sent_on_live_sessions"], sockets
    assert sockets["dead_session_sends"] == {"socket closed": 4 * 2 * 4}, sockets
    assert set(sockets["sends_around_restarts"]) <= {"accepted", "socket closed"}, sockets


async def test_playback_never_stops_at_20_percent_loss_with_jitter_and_reordering(tls_files):
    figures = await soak.network(tls_files, seconds=8.0)
    jb = figures["jitter_buffer"]
    assert figures["unexplained_silent_blocks"] == [], figures["summary"]
    assert figures["packets_dropped"] > 0 and jb["packets_lost"] > 0 and jb["audio_lost_fec"] > 0, figures["summary"]


async def test_rooms_come_back_by_themselves_after_a_blackout(tls_files):
    figures = await soak.blackout(tls_files, seconds=4.0)
    assert len(figures["rejoin_after_network_ms"]) == 4, figures
    assert all(status != "closed" for status, _ in figures["statuses"]), figures["statuses"]


async def test_memory_threads_and_descriptors_stay_flat_while_rooms_and_sockets_come_and_go(tls_files):
    figures = await soak.memory(tls_files, seconds=12.0, password_every=3.0, warmup=4.0)
    assert figures["password_changes"] >= 2 and figures["cycles"] >= 5, figures["summary"]
    low, high, first, last = figures["threads"]
    assert high == first and last == first, figures["summary"]
    low, high, first, last = figures["fds"]
    assert last <= first, figures["summary"]
    # The short run's bound catches gross leaks only; `make soak` holds the long run to the tight one.
    assert figures["rss_growth_b_per_cycle"] <= soak.SHORT_RSS_BOUND_B_PER_CYCLE, figures["summary"]


async def test_honest_members_talk_on_while_a_hostile_member_attacks(tls_files):
    import hostile_soak

    figures = await hostile_soak.hostile(tls_files, seconds=20.0)
    summary = figures["summary"]
    assert set(figures["attacks"]) == set(hostile_soak.ATTACKS), summary
    assert figures["lost_messages"] == {"a": [], "b": []}, summary
    assert figures["forged_messages"] == {"a": [], "b": []}, summary
    assert max(figures["voice_loss"].values()) <= hostile_soak.VOICE_LOSS_BOUND, summary
    assert figures["statuses"] == {"a": ["joining", "joined"], "b": ["joining", "joined"]}, summary
    # An invalid command every second from each member raised and changed nothing.
    assert min(figures["invalid_refused"].values()) >= 15, summary
    assert figures["rss_peak_kib"] - figures["rss_start_kib"] <= hostile_soak.SHORT_PEAK_BOUND_KIB, summary
