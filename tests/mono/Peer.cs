// The .NET side of the codec's round trips. Each case is one object graph, built the same way
// here and in peer_roundtrip.cc.
//
//   QuorvelPeer.exe emit CASE FILE    serializes the case with BinaryFormatter into FILE
//   QuorvelPeer.exe emit-untyped CASE FILE   the same without member types (TypesWhenNeeded)
//   QuorvelPeer.exe check CASE FILE   deserializes FILE with BinaryFormatter and compares what it
//                                     got with the case, value by value: exact runtime types,
//                                     every serialized field, array shapes and bounds, bit
//                                     patterns of floats and decimals, date-time kinds, and the
//                                     same pattern of shared objects and cycles. Prints what it
//                                     read, then "OK" (exit 0) or "MISMATCH ..." (exit 1).
//
// Mono's reader forgives missing members and library versions, so accepting a stream proves
// little; the comparison is the test.
using System;
using System.Collections;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Runtime.CompilerServices;
using System.Runtime.Serialization;
using System.Runtime.Serialization.Formatters.Binary;
using System.Text;

namespace Peer {

[Serializable]
public struct Pt {
  public int X;
  public short Y;
}

[Serializable]
public class Person {
  public string Name;
  public int Age;
  public Person Friend;
  public object Tag;
  public Pt Where;
}

[Serializable]
public class AllTypes {
  public bool Bo;
  public byte By;
  public sbyte SB;
  public char Ch;
  public short I16;
  public ushort U16;
  public int I32;
  public uint U32;
  public long I64;
  public ulong U64;
  public float F;
  public double D;
  public decimal M;
  public DateTime T;
  public TimeSpan S;
  public string Str;
  public string NoStr;
}

[Serializable]
public class Arrays {
  public int[] Ints;
  public string[] Strs;
  public object[] Objs;
  public int[,] Grid;
  public int[][] Jagged;
  public byte[] Bytes;
  public char[] Chars;
  public double[] Doubles;
  public decimal[] Decs;
  public Person[] People;
  public Pt[] Pts;
  public Array Offset;
}

static class Cases {
  public static object Build(string name) {
    switch (name) {
      case "Int32": return 42;
      case "Boolean": return true;
      case "Char": return '\u00e9';
      case "Byte": return (byte)200;
      case "SByte": return (sbyte)-5;
      case "Int16": return (short)-300;
      case "UInt16": return (ushort)65000;
      case "UInt32": return 4000000000u;
      case "Int64": return long.MinValue;
      case "UInt64": return ulong.MaxValue;
      case "Single": return 1.5f;
      case "Double": return -0.0;
      case "Decimal": return -1.50m;
      case "DateTime": return new DateTime(630822816000000000L, DateTimeKind.Utc);
      case "TimeSpan": return TimeSpan.FromTicks(-5);
      case "String": return "Gr\u00fc\u00dfe \u20ac \U0001D11E";
      case "AllTypes":
        return new AllTypes {
          Bo = true, By = 255, SB = -128, Ch = '\u20ac', I16 = short.MinValue,
          U16 = ushort.MaxValue, I32 = int.MinValue, U32 = uint.MaxValue, I64 = long.MaxValue,
          U64 = 1UL << 63, F = -2.5f, D = Math.PI, M = 79228162514264337593543950335m,
          T = new DateTime(3155378975999999999L, DateTimeKind.Local),
          S = TimeSpan.FromTicks(long.MinValue), Str = "", NoStr = null,
        };
      case "Arrays": {
        var offset = Array.CreateInstance(typeof(int), new int[] {2}, new int[] {5});
        offset.SetValue(7, 5);
        offset.SetValue(8, 6);
        var p = new Person { Name = "P", Age = 1 };
        return new Arrays {
          Ints = new int[] {1, -1, int.MaxValue},
          Strs = new string[] {"a", null, null, "b"},
          Objs = new object[] {1, 2L, 'c', 1.25m, new DateTime(5), "s", null, new int[] {3}},
          Grid = new int[,] {{1, 2, 3}, {4, 5, 6}},
          Jagged = new int[][] {new int[] {1}, null, new int[0]},
          Bytes = new byte[] {0, 1, 255},
          Chars = new char[] {'a', '\u00e9', '\u20ac'},
          Doubles = new double[] {double.NaN, double.NegativeInfinity, 1e-300},
          Decs = new decimal[] {0.001m, -100m},
          People = new Person[] {p, null, p},
          Pts = new Pt[] {new Pt { X = 1, Y = 2 }, new Pt { X = -3, Y = -4 }},
          Offset = offset,
        };
      }
      case "Graph": {
        var a = new Person { Name = "A", Age = 30, Where = new Pt { X = 1, Y = 2 } };
        var b = new Person { Name = "B", Age = 40, Friend = a, Tag = "t" };
        a.Friend = b;
        a.Tag = a;
        var list = new object[4];
        list[0] = a;
        list[1] = b;
        list[2] = a;
        list[3] = list;
        return list;
      }
      case "AstralChars": return new char[] {'A', '\uD83D', '\uDE00', 'B'};
      case "SharedStrings": {
        // One instance twice, not a literal (literals are interned), beside another string.
        string s = new string('x', 3);
        return new object[] {"a", s, s};
      }
      case "StringGrid": {
        string s = new string('y', 2);
        var g = new string[2, 2];
        g[0, 0] = s;
        g[0, 1] = "b";
        g[1, 1] = s;
        return g;
      }
      case "Nulls": {
        // Runs of 1, 2, 255, 256 and 300 nulls, each ended by a value.
        var items = new List<object>();
        foreach (int run in new int[] {1, 2, 255, 256, 300}) {
          for (int i = 0; i < run; ++i) items.Add(null);
          items.Add(run);
        }
        return items.ToArray();
      }
    }
    throw new ArgumentException("unknown case " + name);
  }
}

sealed class Identity : IEqualityComparer<object> {
  public new bool Equals(object a, object b) { return ReferenceEquals(a, b); }
  public int GetHashCode(object o) { return RuntimeHelpers.GetHashCode(o); }
}

// Compares two graphs and renders one of them.
sealed class Comparer {
  readonly Dictionary<object, object> m_AtoB = new Dictionary<object, object>(new Identity());
  readonly Dictionary<object, object> m_BtoA = new Dictionary<object, object>(new Identity());

  static IEnumerable<FieldInfo> Fields(Type t) {
    for (; t != null && t != typeof(object); t = t.BaseType) {
      foreach (var f in t.GetFields(BindingFlags.Instance | BindingFlags.Public |
                                    BindingFlags.NonPublic | BindingFlags.DeclaredOnly)) {
        if (!f.IsNotSerialized) yield return f;
      }
    }
  }

  public string Compare(object a, object b, string path) {
    if (a == null || b == null) {
      return a == null && b == null ? null : path + ": " + Show(a) + " vs " + Show(b);
    }
    Type t = a.GetType();
    if (t != b.GetType()) return path + ": type " + t + " vs " + b.GetType();
    if (t == typeof(string) && (string)a != (string)b) return path + ": " + Show(a) + " vs " + Show(b);
    if (t == typeof(float)) {
      return BitConverter.ToInt32(BitConverter.GetBytes((float)a), 0) ==
                     BitConverter.ToInt32(BitConverter.GetBytes((float)b), 0)
                 ? null
                 : path + ": " + Show(a) + " vs " + Show(b);
    }
    if (t == typeof(double)) {
      return BitConverter.DoubleToInt64Bits((double)a) == BitConverter.DoubleToInt64Bits((double)b)
                 ? null
                 : path + ": " + Show(a) + " vs " + Show(b);
    }
    if (t == typeof(decimal)) {
      int[] x = decimal.GetBits((decimal)a), y = decimal.GetBits((decimal)b);
      for (int i = 0; i < 4; ++i) {
        if (x[i] != y[i]) return path + ": decimal " + Show(a) + " vs " + Show(b);
      }
      return null;
    }
    if (t == typeof(DateTime)) {
      var x = (DateTime)a;
      var y = (DateTime)b;
      return x.Ticks == y.Ticks && x.Kind == y.Kind ? null : path + ": " + Show(a) + " vs " + Show(b);
    }
    if (t.IsPrimitive || t == typeof(TimeSpan)) {
      return a.Equals(b) ? null : path + ": " + Show(a) + " vs " + Show(b);
    }
    if (!t.IsValueType) {
      object seen;
      if (m_AtoB.TryGetValue(a, out seen)) {
        return ReferenceEquals(seen, b) ? null : path + ": sharing differs";
      }
      if (m_BtoA.ContainsKey(b)) return path + ": sharing differs";
      m_AtoB[a] = b;
      m_BtoA[b] = a;
    }
    if (t == typeof(string)) return null;
    if (t.IsArray) {
      var x = (Array)a;
      var y = (Array)b;
      if (x.Rank != y.Rank) return path + ": rank";
      for (int d = 0; d < x.Rank; ++d) {
        if (x.GetLength(d) != y.GetLength(d) || x.GetLowerBound(d) != y.GetLowerBound(d)) {
          return path + ": shape";
        }
      }
      IEnumerator ex = x.GetEnumerator(), ey = y.GetEnumerator();
      for (int i = 0; ex.MoveNext() && ey.MoveNext(); ++i) {
        string r = Compare(ex.Current, ey.Current, path + "[" + i + "]");
        if (r != null) return r;
      }
      return null;
    }
    foreach (var f in Fields(t)) {
      string r = Compare(f.GetValue(a), f.GetValue(b), path + "." + f.Name);
      if (r != null) return r;
    }
    return null;
  }

  static string Show(object o) {
    if (o == null) return "null";
    if (o is string) return "\"" + o + "\"";
    if (o is DateTime) return ((DateTime)o).Ticks + "/" + ((DateTime)o).Kind;
    if (o is double) return ((double)o).ToString("R");
    return o.GetType().Name + " " + o;
  }

  // A one-line rendering of what was read, shared objects numbered.
  readonly Dictionary<object, int> m_Ids = new Dictionary<object, int>(new Identity());

  public string Render(object o) {
    if (o == null || o is string || o.GetType().IsPrimitive || o is decimal || o is DateTime ||
        o is TimeSpan) {
      return Show(o);
    }
    Type t = o.GetType();
    if (!t.IsValueType) {
      int id;
      if (m_Ids.TryGetValue(o, out id)) return "#" + id;
      m_Ids[o] = m_Ids.Count + 1;
    }
    var sb = new StringBuilder(t.FullName).Append("{");
    bool first = true;
    if (t.IsArray) {
      int nulls = 0;
      foreach (object e in (Array)o) {
        if (e == null) {
          ++nulls;
          continue;
        }
        if (nulls > 0) sb.Append(first ? "" : ", ").Append("null*" + nulls);
        if (nulls > 0) first = false;
        nulls = 0;
        sb.Append(first ? "" : ", ").Append(Render(e));
        first = false;
      }
      if (nulls > 0) sb.Append(first ? "" : ", ").Append("null*" + nulls);
    } else {
      foreach (var f in Fields(t)) {
        sb.Append(first ? "" : ", ").Append(f.Name).Append("=").Append(Render(f.GetValue(o)));
        first = false;
      }
    }
    return sb.Append("}").ToString();
  }
}

static class Program {
  static int Main(string[] args) {
    try {
      if (args.Length == 3 && args[0] == "emit") {
        using (var f = File.Create(args[2])) new BinaryFormatter().Serialize(f, Cases.Build(args[1]));
        return 0;
      }
      if (args.Length == 3 && args[0] == "emit-untyped") {
        // Without member types, as a sender that sets TypesWhenNeeded writes.
        var f2 = new BinaryFormatter();
        f2.TypeFormat = System.Runtime.Serialization.Formatters.FormatterTypeStyle.TypesWhenNeeded;
        using (var f = File.Create(args[2])) f2.Serialize(f, Cases.Build(args[1]));
        return 0;
      }
      if (args.Length == 3 && args[0] == "check") {
        object got;
        using (var f = File.OpenRead(args[2])) got = new BinaryFormatter().Deserialize(f);
        Console.WriteLine(new Comparer().Render(got));
        string diff = new Comparer().Compare(Cases.Build(args[1]), got, "root");
        Console.WriteLine(diff == null ? "OK" : "MISMATCH " + diff);
        return diff == null ? 0 : 1;
      }
      Console.Error.WriteLine("usage: QuorvelPeer.exe emit|emit-untyped|check CASE FILE");
      return 2;
    } catch (Exception e) {
      Console.WriteLine("FAILED " + e.GetType().Name + ": " + e.Message);
      return 3;
    }
  }
}

}  // namespace Peer
