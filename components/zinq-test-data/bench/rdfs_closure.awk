# Prints the rdf:type lines that the rdfs:subClassOf lines of the file entail and that the
# file does not state: for every "s rdf:type C" each superclass of C, transitively. Called as
# awk -f closure.awk FILE FILE (the first pass reads the schema, the second the types).
BEGIN {
  type = "<http://www.w3.org/1999/02/22-rdf-syntax-ns#type>"
  sub_class = "<http://www.w3.org/2000/01/rdf-schema#subClassOf>"
}
FNR == NR {
  if ($2 == sub_class) parents[$1] = parents[$1] " " $3
  next
}
FNR == 1 {
  # The transitive superclasses of every class that has one.
  for (c in parents) {
    todo = parents[c]; seen = ""
    while (todo != "") {
      n = split(todo, list, " "); todo = ""
      for (i = 1; i <= n; ++i) {
        if (index(seen " ", " " list[i] " ")) continue
        seen = seen " " list[i]
        todo = todo " " parents[list[i]]
      }
    }
    supers[c] = seen
  }
}
$2 == type {
  stated[$1 " " $3] = 1
  if ($3 in supers) typed[$1 " " $3] = 1
}
END {
  for (pair in typed) {
    split(pair, sc, " ")
    n = split(supers[sc[2]], list, " ")
    for (i = 1; i <= n; ++i) {
      key = sc[1] " " list[i]
      if (key in stated) continue
      stated[key] = 1
      print sc[1] " " type " " list[i] " ."
    }
  }
}
