-- An interface script for the tests: once a file is playing, writes the
-- playing item's name, its subtitle tracks' names and VLC's playlist as an
-- indented tree to standard
-- output ("+" a node, "-" an entry, then its name), one line each, and
-- quits VLC.
local function show(node, depth)
  for _, child in ipairs(node.children or {}) do
    local mark = child.children and "+ " or "- "
    io.stdout:write("PZTREE ", string.rep("  ", depth), mark,
                    child.name or "", "\n")
    show(child, depth + 1)
  end
end

-- VLC ends the script's thread when it quits; the count is a backstop.
for _ = 1, 1200 do
  local input = vlc.object.input()
  if input and vlc.var.get(input, "time") > 0 then
    io.stdout:write("PZTITLE ", vlc.input.item():name(), "\n")
    -- The names VLC gives the subtitle tracks, "Disable" left out.
    local _, names = vlc.var.get_list(input, "spu-es")
    for i, name in ipairs(names or {}) do
      if i > 1 then io.stdout:write("PZSPU ", name, "\n") end
    end
    show(vlc.playlist.get("playlist", false), 0)
    io.stdout:write("PZTREE END\n")
    io.stdout:flush()
    vlc.misc.quit()
    break
  end
  vlc.misc.mwait(vlc.misc.mdate() + 50000)
end
